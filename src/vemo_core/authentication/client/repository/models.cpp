// vemo_core.authentication.client.repository.models: the records a client
// travels in between the layers: ClientBasic (what is stored or presented),
// ClientModel (a stored client, read from its row) and Client (what the host
// is handed, with the full API key instead of the bare secret).
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

void exec(nb::handle m) {
    set_doc(m, "Data models of API clients.");
    nb::object datetime = import("datetime").attr("datetime");
    nb::object uuid = import("uuid").attr("UUID");
    nb::object pydantic = import("pydantic");
    nb::object base_model = pydantic.attr("BaseModel");
    nb::object config_dict = pydantic.attr("ConfigDict");
    m.attr("datetime") = datetime;
    m.attr("UUID") = uuid;
    m.attr("BaseModel") = base_model;
    m.attr("ConfigDict") = config_dict;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    nb::object optional_datetime = optional(datetime);
    nb::object no = nb::bool_(false);

    // Fields are declared in this order; pydantic keeps it.
    m.attr("Client") = ClassBuilder("Client", m)
                           .base(base_model)
                           .doc("Client model for public use.")
                           .annotation("id", uuid)
                           .annotation("name", str_t)
                           .annotation("api_key", str_t)
                           .annotation("is_active", bool_t)
                           .annotation("created_at", optional_datetime)
                           .attr("created_at", nb::none())
                           .annotation("can_get_integrations", bool_t)
                           .attr("can_get_integrations", no)
                           .build();

    nb::dict config_kw;
    config_kw["from_attributes"] = nb::bool_(true);
    nb::object client_basic =
        ClassBuilder("ClientBasic", m)
            .base(base_model)
            .doc("Client model with only the basic values for validation.")
            .attr("model_config", config_dict(**config_kw))
            .annotation("id", uuid)
            .annotation("name", str_t)
            .annotation("secret", str_t)
            .annotation("can_get_integrations", bool_t)
            .attr("can_get_integrations", no)
            .build();
    m.attr("ClientBasic") = client_basic;

    // A required field after inherited ones with defaults is fine for
    // pydantic: fields are keyword arguments.
    m.attr("ClientModel") = ClassBuilder("ClientModel", m)
                                .base(client_basic)
                                .doc("Client model for internal purposes.")
                                .annotation("is_active", bool_t)
                                .annotation("created_at", optional_datetime)
                                .attr("created_at", nb::none())
                                .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.repository.models", exec)
