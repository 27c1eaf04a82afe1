// vemo_core.authentication.plugin.repository.models: the records that carry a
// user's credentials for an outside service (an integration) through the
// system, without the credential and with it.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

void exec(nb::handle m) {
    set_doc(m, "Third-party integration models.");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object base_model = import_from("pydantic", "BaseModel");
    nb::object config_dict = import_from("pydantic", "ConfigDict");
    nb::object optional_t = import_from("typing", "Optional");
    m.attr("UUID") = uuid;
    m.attr("BaseModel") = base_model;
    m.attr("ConfigDict") = config_dict;
    m.attr("Optional") = optional_t;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    nb::object optional_uuid = optional_t[uuid];
    nb::object str_list = nb::borrow((PyObject*)&PyList_Type)[str_t];

    nb::object basic =
        ClassBuilder("ThirdPartyIntegrationAuthBasic", m)
            .base(base_model)
            .doc("Integration of a user with an outside service, without its credential.")
            .annotation("id", optional_uuid)
            .attr("id", nb::none())
            .annotation("client_id", uuid)
            .annotation("user_id", uuid)
            .annotation("connector", str_t)
            .annotation("user_identifier", str_t)
            .annotation("selected", bool_t)
            .attr("selected", nb::bool_(false))
            .build();
    m.attr("ThirdPartyIntegrationAuthBasic") = basic;

    // The identity fields are declared again as the base declares them; pydantic
    // keeps them at the base's positions, so the credential fields come last.
    m.attr("ThirdPartyIntegrationAuth") =
        ClassBuilder("ThirdPartyIntegrationAuth", m)
            .base(basic)
            .doc("Integration of a user with an outside service, with its credential.")
            .attr("model_config", config_dict(nb::arg("from_attributes") = true))
            .annotation("id", optional_uuid)
            .attr("id", nb::none())
            .annotation("client_id", uuid)
            .annotation("user_id", uuid)
            .annotation("connector", str_t)
            .annotation("user_identifier", str_t)
            .annotation("auth_string", str_t)
            .annotation("auth_scopes", str_list)
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.plugin.repository.models", exec)
