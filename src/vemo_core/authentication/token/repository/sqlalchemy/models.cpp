// vemo_core.authentication.token.repository.sqlalchemy.models: the table
// model of issued access tokens.
#include "vemo_core/authentication/common/table_model.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

void exec(nb::handle m) {
    set_doc(m, "Table model of access tokens.");
    // Must place Column, Boolean, Integer and the other names read below on the module before they
    // are used.
    authentication::model_imports(m, true);

    nb::object Column = m.attr("Column");
    // The row's columns mirror Token's fields by name, which lets model_validate turn a row into a
    // Token. user_id and client_id point at users.id and clients.id.
    m.attr("DBToken") =
        authentication::table_model(m, "DBToken", "tokens")
            .attr("id", authentication::uuid_primary_key(m))
            .attr("user_id", authentication::uuid_foreign_key(m, "users.id", true))
            .attr("client_id", authentication::uuid_foreign_key(m, "clients.id", true))
            .attr("is_revoked", Column(m.attr("Boolean"), "default"_a = false))
            // UNIX seconds; a 32-bit column, so at most 2038-01-19 03:14:07 UTC.
            .attr("expires_at", Column(m.attr("Integer"), "nullable"_a = true))
            .attr("user", authentication::relation(m, nb::str("DBUser"), "tokens"))
            .build();
}

}  // namespace

// Registers exec under the dotted module name.
VEMO_MODULE("vemo_core.authentication.token.repository.sqlalchemy.models", exec)
