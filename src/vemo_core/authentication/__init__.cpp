// vemo_core.authentication: the package root of the authentication layer.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "Authentication modules.");
    m.attr("AuthenticationDbSettings") =
        import_from("vemo_core.authentication.config", "AuthenticationDbSettings");
    set_all(m, {"AuthenticationDbSettings"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication", exec)
