// vemo_core.authentication.plugin.repository.sqlalchemy.models: the table
// model of users' stored credentials for outside services.
#include "vemo_core/authentication/common/table_model.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

// Builds the credential table's model on the module's imports. The repository module imports it by
// name and passes its rows to ThirdPartyIntegrationAuth.model_validate.
void exec(nb::handle m) {
    set_doc(m, "Table model of third-party integration credentials.");
    authentication::model_imports(m, true);
    // The PostgreSQL ARRAY type holds auth_scopes as a list of strings, so this column needs that
    // dialect.
    m.attr("ARRAY") = import_from("sqlalchemy.dialects.postgresql", "ARRAY");
    m.attr("func") = import_from("sqlalchemy", "func");

    nb::object Column = m.attr("Column");
    nb::object String = m.attr("String");
    // Every credential column is NOT NULL: connector, user_identifier, auth_string and
    // auth_scopes. selected defaults to false. client_id and user_id are foreign keys to
    // clients.id and users.id. The client attribute links each row to DBClient under the name
    // integrations.
    m.attr("DBThirdPartyIntegrationAuth") =
        authentication::table_model(m, "DBThirdPartyIntegrationAuth",
                                    "third_party_integration_auths")
            .attr("id", authentication::uuid_primary_key(m))
            .attr("client_id", authentication::uuid_foreign_key(m, "clients.id", false))
            .attr("user_id", authentication::uuid_foreign_key(m, "users.id", false))
            .attr("connector", Column(String, "nullable"_a = false))
            .attr("user_identifier", Column(String, "nullable"_a = false))
            .attr("auth_string", Column(String, "nullable"_a = false))
            .attr("auth_scopes", Column(m.attr("ARRAY")(String), "nullable"_a = false))
            .attr("selected", Column(m.attr("Boolean"), "default"_a = false, "nullable"_a = false))
            // now() goes into the INSERT itself: the database's time of the statement.
            .attr("created_at", Column(m.attr("DateTime"), "nullable"_a = false,
                                       "default"_a = m.attr("func").attr("now")()))
            .attr("client", authentication::relation(m, nb::str("DBClient"), "integrations"))
            .build();
}

}  // namespace

// Importing the module runs exec, so the model exists once this dotted name has been imported.
VEMO_MODULE("vemo_core.authentication.plugin.repository.sqlalchemy.models", exec)
