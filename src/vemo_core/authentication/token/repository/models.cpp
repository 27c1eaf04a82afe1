// vemo_core.authentication.token.repository.models: the records an access
// token travels in. Pure field declarations on pydantic: the stored state of
// a token (`Token`, whose field names are the token table's columns, so a row
// validates into it) and what issuing hands back once (`TokenComplete`).
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;
using namespace nb::literals;

// The two models share ids and is_revoked but differ in expiry. TokenComplete requires a datetime
// expires_at and also carries the token text and token_type. Token holds an optional integer
// expiry and no secret text.
void exec(nb::handle m) {
    set_doc(m,
            "Token models.\n\n"
            "`TokenComplete` is what issuing a token returns to its caller; `Token` is\n"
            "the stored state of one token (ids, revocation flag, expiry in UNIX seconds).");
    // Each imported name is also set as a module attribute, so this module exposes the names a
    // Python `from ... import` would. base_repository and the SQLAlchemy repository take `Token`
    // from here.
    nb::object datetime = import_from("datetime", "datetime");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object base_model = import_from("pydantic", "BaseModel");
    nb::object config_dict = import_from("pydantic", "ConfigDict");
    m.attr("datetime") = datetime;
    m.attr("UUID") = uuid;
    m.attr("BaseModel") = base_model;
    m.attr("ConfigDict") = config_dict;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    m.attr("TokenComplete") = ClassBuilder("TokenComplete", m)
                                  .base(base_model)
                                  .doc("Token model with complete data.")
                                  .attr("model_config", config_dict("from_attributes"_a = true))
                                  .annotation("id", uuid)
                                  .annotation("token", str_t)
                                  .annotation("token_type", str_t)
                                  .annotation("expires_at", datetime)
                                  .annotation("is_revoked", bool_t)
                                  .annotation("user_id", uuid)
                                  .annotation("client_id", uuid)
                                  .build();

    // Token declares no `user` field, so pydantic's default of ignoring undeclared data leaves
    // DBToken's relationship out of the record.
    m.attr("Token") = ClassBuilder("Token", m)
                          .base(base_model)
                          .doc("Token model.")
                          .attr("model_config", config_dict("from_attributes"_a = true))
                          .annotation("id", uuid)
                          .annotation("user_id", uuid)
                          .annotation("client_id", uuid)
                          .annotation("is_revoked", bool_t)
                          .annotation("expires_at", optional(int_t))
                          .attr("expires_at", nb::none())
                          .build();

    // __all__ names only the two models, not the re-exported imports.
    set_all(m, {"TokenComplete", "Token"});
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.token.repository.models", exec)
