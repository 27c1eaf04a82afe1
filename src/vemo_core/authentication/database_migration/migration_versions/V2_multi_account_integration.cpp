// vemo_core.authentication.database_migration.migration_versions.V2_multi_account_integration:
// several accounts of one connector per user, one of them selected.
#include "vemo_core/authentication/database_migration/migration_support.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

// The table whose constraints and columns this migration changes.
constexpr const char* kIntegrations = "third_party_integration_auths";

// _table_has_unique_constraint(self, inspector, table_name, constraint_name)
nb::object has_unique_constraint(Args& a) {
    // a[1] is the inspector, a[2] the table name and a[3] the constraint name; names are compared
    // with Python ==, and a table with no unique constraints gives False.
    nb::object constraints = a[1].attr(VEMO_ID("get_unique_constraints"))(a[2]);
    for (nb::handle constraint : constraints)
        if (constraint[VEMO_ID("name")].equal(a[3])) return nb::bool_(true);
    return nb::bool_(false);
}

nb::object migrate(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::handle engine = a[1];
    authentication::log_applying(module, self);
    authentication::in_migration(module, engine, [&](nb::handle, nb::handle ops) {
        nb::object inspector = authentication::engine_inspector(module, engine);
        // The helper is looked up through self, so both checks use whatever
        // _table_has_unique_constraint the instance resolves to.
        nb::object has = self.attr("_table_has_unique_constraint");
        // The inspector's answers reflect the committed schema from before this transaction, not
        // the changes made in it.
        if (!truthy(has(inspector, "users", "uix_identifier_client")))
            ops.attr("create_unique_constraint")("uix_identifier_client", "users",
                                                 str_list({"identifier", "client_id"}));
        else
            authentication::log_debug(module, "Constraint 'uix_identifier_client' already exists");
        // The old three-column constraint is dropped only when it exists; otherwise this is only
        // logged.
        if (truthy(has(inspector, kIntegrations, "uix_client_user_connector")))
            ops.attr("drop_constraint")("uix_client_user_connector", kIntegrations,
                                        "type_"_a = "unique");
        else
            authentication::log_debug(module,
                                      "Constraint 'uix_client_user_connector' does not exist");
        // Unlike the two constraints above, this one is created without a check, so on a database
        // that already has it this statement raises and the whole migration rolls back.
        ops.attr("create_unique_constraint")(
            "uix_client_user_connector_user_identifier", kIntegrations,
            str_list({"client_id", "user_id", "connector", "user_identifier"}));
        nb::object sa = module.attr(VEMO_ID("sqlalchemy"));
        // Both columns are added as nullable, filled in, and only then made NOT NULL, because rows
        // that already exist could not take a NOT NULL column that has no value.
        ops.attr("add_column")(kIntegrations, sa.attr("Column")("selected", sa.attr("Boolean")(),
                                                                 "nullable"_a = true));
        ops.attr("add_column")(kIntegrations, sa.attr("Column")("created_at", sa.attr("DateTime")(),
                                                                "nullable"_a = true));
        // Every existing row gets the current time and selected = True, including several rows of
        // one user and connector.
        ops.attr("execute")("UPDATE third_party_integration_auths SET created_at = now(), "
                            "selected = True");
        ops.attr("alter_column")(kIntegrations, "selected", "nullable"_a = false);
        ops.attr("alter_column")(kIntegrations, "created_at", "nullable"_a = false);
    });
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Migration 2: several accounts per connector.");
    authentication::import_migration_base(m);
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    // The class is the common migration shape plus one helper method that migrate calls through
    // self.
    m.attr("V2multiAccountIntegration") =
        authentication::migration_class(
            m, "V2multiAccountIntegration", 2, "Multi Account Integration",
            "Let a user hold several accounts of one connector, one of them selected.", migrate)
            .method(FunctionBuilder("_table_has_unique_constraint", has_unique_constraint)
                        .doc("Whether the table has a unique constraint of that name.")
                        .param("self")
                        .param("inspector").ann(import_from("sqlalchemy", "Inspector"))
                        .param("table_name").ann(str_t)
                        .param("constraint_name").ann(str_t)
                        .returns((PyObject*)&PyBool_Type))
            .build();
}

}  // namespace

VEMO_MODULE(
    "vemo_core.authentication.database_migration.migration_versions.V2_multi_account_integration",
    exec)
