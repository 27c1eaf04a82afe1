// vemo_core.authentication.user.repository.sqlalchemy.models: the table model
// of the users of API clients.
#include "vemo_core/authentication/common/table_model.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

void exec(nb::handle m) {
    set_doc(m, "Table model of users.");
    // model_imports sets Column, String, Boolean and the other table helpers on this module. The
    // lines below read them back from m, so it must run first.
    authentication::model_imports(m, true);
    // DBToken is imported before the table is built because the tokens relation takes the class
    // object itself.
    m.attr("DBToken") = import_from("vemo_core.authentication.token.repository.sqlalchemy.models", "DBToken");

    nb::object Column = m.attr("Column");
    nb::object String = m.attr("String");
    // identifier gets an index, matching the repository's filter on it. The client relation names
    // "DBClient" as a string, which SQLAlchemy resolves by name later, whereas tokens is given the
    // imported DBToken class.
    m.attr("DBUser") =
        authentication::table_model(m, "DBUser", "users")
            .attr("id", authentication::uuid_primary_key(m))
            .attr("identifier", Column(String, "index"_a = true))
            .attr("secret", Column(String))
            .attr("secret_preview", Column(String))
            .attr("is_active", Column(m.attr("Boolean"), "default"_a = true))
            .attr("client_id", authentication::uuid_foreign_key(m, "clients.id", true))
            .attr("client", authentication::relation(m, nb::str("DBClient"), "users"))
            .attr("tokens", authentication::relation(m, m.attr("DBToken"), "user"))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.repository.sqlalchemy.models", exec)
