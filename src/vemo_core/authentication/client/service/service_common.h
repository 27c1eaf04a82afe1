// What the three client services share: their constructor's shape and the
// public Client made from a stored one.
#pragma once

#include "runtime/runtime.h"

namespace vemo::authentication {

// __init__(self, client_repository: BaseRepository) -> None; `body` stores
// what the service holds. The function's data is the service's module, whose
// attributes name the collaborators.
inline rt::FunctionBuilder service_init(nb::handle module, nb::handle base_repository, rt::Impl body) {
    return rt::FunctionBuilder("__init__", body)
        .doc("Initialize the service.\n\n"
             "Args:\n"
             "    client_repository: The storage of clients.")
        .data(module)
        .param("self")
        .param("client_repository").ann(base_repository)
        .returns(nb::none());
}

// The body of the services that hold only the repository and their own helper.
inline nb::object init_repository_and_helper(rt::Args& a) {
    nb::handle self = a[0];
    self.attr(VEMO_ID("client_repository")) = a[1];
    self.attr(VEMO_ID("client_helper")) = a.data().attr(VEMO_ID("ClientHelper"))();
    return nb::none();
}

// Client(id=..., name=..., api_key=helper.build_api_key(model), is_active=...,
//        created_at=..., can_get_integrations=...) of a stored client; the key
// is built from the stored id, name and secret. `module` names `Client`.
inline nb::object public_client(nb::handle module, nb::handle helper, nb::handle model) {
    using nb::arg;
    return module.attr(VEMO_ID("Client"))(
        arg("id") = model.attr(VEMO_ID("id")), arg("name") = model.attr(VEMO_ID("name")),
        arg("api_key") = rt::call_method(helper, VEMO_ID("build_api_key"), model),
        arg("is_active") = model.attr(VEMO_ID("is_active")),
        arg("created_at") = model.attr(VEMO_ID("created_at")),
        arg("can_get_integrations") = model.attr(VEMO_ID("can_get_integrations")));
}

}  // namespace vemo::authentication
