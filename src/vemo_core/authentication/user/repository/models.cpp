// vemo_core.authentication.user.repository.models: the views of a user: what
// a user key says, the public and internal views of a stored user, and the
// public view with the user's integrations.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

void exec(nb::handle m) {
    set_doc(m, "User models.");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object base_model = import_from("pydantic", "BaseModel");
    nb::object config_dict = import_from("pydantic", "ConfigDict");
    nb::object optional_t = import_from("typing", "Optional");
    nb::object integration_basic = import_from("vemo_core.authentication.plugin.repository.models",
                                               "ThirdPartyIntegrationAuthBasic");
    // The imported names are also set as module attributes, so the module exposes UUID, BaseModel,
    // Optional and the integration model next to the classes it defines.
    m.attr("UUID") = uuid;
    m.attr("BaseModel") = base_model;
    m.attr("ConfigDict") = config_dict;
    m.attr("Optional") = optional_t;
    m.attr("ThirdPartyIntegrationAuthBasic") = integration_basic;

    // The built-in str and bool type objects serve directly as field annotations, which pydantic
    // reads like the names str and bool.
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    // UserBasic has three required fields and no model_config. The user key helper compares a
    // class against this exact object before it fills instances without validation.
    m.attr("UserBasic") = ClassBuilder("UserBasic", m)
                              .base(base_model)
                              .doc("Basic User Information for further processing.")
                              .annotation("id", uuid)
                              .annotation("identifier", str_t)
                              .annotation("secret", str_t)
                              .build();

    // from_attributes=True lets model_validate read fields from an object's attributes; that is
    // how the SQLAlchemy repository turns DBUser rows into records. Only id is Optional with a
    // None default, so a record may leave it for the table to fill.
    nb::object user = ClassBuilder("User", m)
                          .base(base_model)
                          .doc("User model for public use.")
                          .attr("model_config", config_dict(nb::arg("from_attributes") = true))
                          .annotation("id", optional_t[uuid])
                          .attr("id", nb::none())
                          .annotation("identifier", str_t)
                          .annotation("secret_preview", str_t)
                          .annotation("is_active", bool_t)
                          .annotation("client_id", uuid)
                          .build();
    // User is kept in a local because UserModel and UserComplete both derive from it. They inherit
    // its config and its five fields.
    m.attr("User") = user;

    // UserModel adds the plain secret to User's fields. It is the record the repository returns
    // and the type the helper's build_api_key takes.
    m.attr("UserModel") = ClassBuilder("UserModel", m)
                              .base(user)
                              .doc("User model for internal use.")
                              .annotation("secret", str_t)
                              .build();

    // Subscripting the list type object gives list[ThirdPartyIntegrationAuthBasic] at run time;
    // integrations has no default, so it is required.
    m.attr("UserComplete") =
        ClassBuilder("UserComplete", m)
            .base(user)
            .doc("User model with integration list.")
            .annotation("integrations", nb::borrow((PyObject*)&PyList_Type)[integration_basic])
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.repository.models", exec)
