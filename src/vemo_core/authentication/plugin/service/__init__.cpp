// vemo_core.authentication.plugin.service: the service of users' credentials
// for outside services.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// Re-exports the service class so the package exposes it under its own name.
void exec(nb::handle m) {
    set_doc(m, "Plugin authentication services.");
    // The service module is loaded when the package loads, so a failing import there fails the
    // package import.
    m.attr("ThirdPartyIntegrationService") =
        import_from("vemo_core.authentication.plugin.service.third_party_integration_service",
                    "ThirdPartyIntegrationService");
    // __all__ lists only the service class.
    set_all(m, {"ThirdPartyIntegrationService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.plugin.service", exec)
