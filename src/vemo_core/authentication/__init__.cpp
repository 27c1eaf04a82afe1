// vemo_core.authentication: the package root of the authentication layer.
//
// Importing it loads the whole authentication stack through the provider
// (settings, cache, database layer and migrations, every model, repository
// and service), and opens no connection: only init_auth_services does.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "Authentication modules.");
    m.attr("AuthenticationDbSettings") =
        import_from("vemo_core.authentication.config", "AuthenticationDbSettings");
    m.attr("init_auth_services") =
        import_from("vemo_core.authentication.provider", "init_auth_services");
    set_all(m, {"init_auth_services", "AuthenticationDbSettings"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication", exec)
