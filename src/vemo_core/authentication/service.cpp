// vemo_core.authentication.service: where the host reads the authentication
// services once init_auth_services has built them.
//
// The services are plain module attributes, None until published; nothing in
// the library reads them back, they exist for the host.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// The published names, in the order set_services stores them.
constexpr const char* kServiceNames[] = {
    "create_client_service",     "client_aware_service",   "verify_client_service",
    "create_user_service",       "get_user_service",       "authenticate_user_service",
    "create_token_service",      "verify_token_service",   "revoke_token_service",
    "third_party_integration_service",
};

// set_services(services_dict, initialized=True); the function's data is the
// module. Each attribute is stored as soon as it is looked up, so a missing
// name leaves the ones before it replaced and the rest (and the flag) as
// they were.
nb::object set_services(Args& a) {
    nb::handle module = a.data();
    nb::handle services = a[0];
    for (const char* name : kServiceNames) {
        nb::str key(name);
        nb::object value = services[key];
        nb::setattr(module, key, value);
    }
    module.attr(VEMO_ID("_initialized")) = a[1];
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "Authentication service exports.\n\n"
            "This module provides access to all authentication services.\n"
            "Services must be initialized via init_auth_services before use.");
    m.attr("_initialized") = nb::bool_(false);
    for (const char* name : kServiceNames) m.attr(name) = nb::none();
    m.attr("set_services") =
        FunctionBuilder("set_services", set_services)
            .doc("Set the services dictionary and initialization flag.\n\n"
                 "Args:\n"
                 "    services_dict: Mapping from each service name to the service to\n"
                 "        publish under that name; other keys are ignored.\n"
                 "    initialized: Value stored as the module's initialization flag.\n\n"
                 "Returns:\n"
                 "    None")
            .module(m.attr("__name__"))
            .data(m)
            .param("services_dict")
            .param("initialized").def(nb::bool_(true))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.service", exec)
