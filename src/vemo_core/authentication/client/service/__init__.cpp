// vemo_core.authentication.client.service: the three client services.
#include "runtime/runtime.h"

namespace {

// Re-exports the three service classes so callers can import them from the package itself; set_all
// lists exactly those names, so a star import brings in these three and nothing else.
void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "Services for Client Related.");
    m.attr("ClientAwareService") = import_from(
        "vemo_core.authentication.client.service.client_aware_service", "ClientAwareService");
    m.attr("CreateClientService") = import_from(
        "vemo_core.authentication.client.service.create_client_service", "CreateClientService");
    m.attr("VerifyClientService") = import_from(
        "vemo_core.authentication.client.service.verify_client_service", "VerifyClientService");
    set_all(m, {"ClientAwareService", "CreateClientService", "VerifyClientService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.client.service", exec)
