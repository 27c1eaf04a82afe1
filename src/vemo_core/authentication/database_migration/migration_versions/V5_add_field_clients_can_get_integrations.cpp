// vemo_core.authentication.database_migration.migration_versions.V5_add_field_clients_can_get_integrations:
// adds clients.can_get_integrations when missing.
#include "vemo_core/authentication/database_migration/added_column.h"

namespace {

using namespace vemo;

// The fields give the table, the new column, two progress messages and a statement that sets every
// existing NULL in the new column to FALSE. Rows stored before the column existed stay NULL
// without it, because the Column default below is applied only to later inserts.
const authentication::AddedColumn kColumn{
    "clients",
    "can_get_integrations",
    "Current columns in clients table:",
    "Adding 'can_get_integrations' column to clients table",
    "UPDATE clients SET can_get_integrations = FALSE WHERE can_get_integrations IS NULL",
};

// Builds the column from the module's own sqlalchemy attribute: a nullable Boolean whose default
// of false is supplied by SQLAlchemy when it inserts a row.
nb::object column(nb::handle module) {
    nb::object sa = module.attr(VEMO_ID("sqlalchemy"));
    return sa.attr("Column")("can_get_integrations", sa.attr("Boolean")(),
                             nb::arg("default") = false, nb::arg("nullable") = true);
}

// a.data() is this module and a[1] is the first argument after self. A new Column object is built
// on each run.
nb::object migrate(rt::Args& a) {
    authentication::add_column(a.data(), a[1], kColumn, column(a.data()));
    return nb::none();
}

// Version 5 goes into the migration class next to its name and texts. The class is built only
// after the migration base has been imported into the module.
void exec(nb::handle m) {
    rt::set_doc(m, "Migration 5: clients.can_get_integrations.");
    authentication::import_migration_base(m);
    m.attr("text") = rt::import_from("sqlalchemy", "text");
    m.attr("V5AddFieldClientsCanGetIntegrations") =
        authentication::migration_class(
            m, "V5AddFieldClientsCanGetIntegrations", 5,
            "Add field to clients table to indicate if they can get integrations",
            "Add the can_get_integrations flag to clients.", migrate)
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.database_migration.migration_versions."
            "V5_add_field_clients_can_get_integrations",
            exec)
