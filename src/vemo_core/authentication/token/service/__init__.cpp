// vemo_core.authentication.token.service: the three token services.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// Re-exports the three service classes on the package, each fetched from its own submodule, so
// importing the package also imports all three submodules.
void exec(nb::handle m) {
    set_doc(m, "Token services: issuing, verification with renewal, and revocation.");
    m.attr("CreateTokenService") = import_from(
        "vemo_core.authentication.token.service.create_token_service", "CreateTokenService");
    m.attr("RevokeTokenService") = import_from(
        "vemo_core.authentication.token.service.revoke_token_service", "RevokeTokenService");
    m.attr("VerifyTokenService") = import_from(
        "vemo_core.authentication.token.service.verify_token_service", "VerifyTokenService");
    // The export list names exactly the three attributes set just above.
    set_all(m, {"CreateTokenService", "RevokeTokenService", "VerifyTokenService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.token.service", exec)
