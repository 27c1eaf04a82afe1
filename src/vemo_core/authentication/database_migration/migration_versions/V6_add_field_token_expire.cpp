// vemo_core.authentication.database_migration.migration_versions.V6_add_field_token_expire:
// adds tokens.expires_at when missing.
#include "vemo_core/authentication/database_migration/added_column.h"

namespace {

using namespace vemo;

// nullptr leaves out the follow-up statement, so tokens stored before the column existed keep NULL
// in expires_at.
const authentication::AddedColumn kColumn{
    "tokens",
    "expires_at",
    "Current columns in tokens table:",
    "Adding 'expires_at' column to tokens table",
    nullptr,
};

// A nullable Integer column with no default, taken from the module's own sqlalchemy attribute.
nb::object column(nb::handle module) {
    nb::object sa = module.attr(VEMO_ID("sqlalchemy"));
    return sa.attr("Column")("expires_at", sa.attr("Integer")(), nb::arg("nullable") = true);
}

// Same path as every column migration: this module, the first argument after self, and the shared
// column description.
nb::object migrate(rt::Args& a) {
    authentication::add_column(a.data(), a[1], kColumn, column(a.data()));
    return nb::none();
}

// Registers the migration class with version 6 once the migration base has been imported into the
// module.
void exec(nb::handle m) {
    rt::set_doc(m, "Migration 6: tokens.expires_at.");
    authentication::import_migration_base(m);
    m.attr("text") = rt::import_from("sqlalchemy", "text");
    m.attr("V6AddFieldTokenExpire") =
        authentication::migration_class(m, "V6AddFieldTokenExpire", 6,
                                        "Add field to tokens table to indicate expiration time",
                                        "Add the expiry time to tokens.", migrate)
            .build();
}

}  // namespace

VEMO_MODULE(
    "vemo_core.authentication.database_migration.migration_versions.V6_add_field_token_expire",
    exec)
