// vemo_core.authentication.database_migration.migration_versions.V1_init_table_auth:
// creates the four tables of the authentication schema, each only when missing.
#include "vemo_core/authentication/database_migration/migration_support.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

// Each value is mapped to a SQLAlchemy column type by column_type.
enum class Type { Uuid, Text, Flag, Time, TextArray };

// These are bit flags, so make_column tests them with &; a combined value such as kUniqueIndex |
// kNotNull would set both groups of keywords.
enum Flags : unsigned {
    kPlain = 0,
    kPrimary = 1,      // primary key with a plain single-column index
    kUniqueIndex = 2,  // a unique single-column index (not a constraint)
    kNotNull = 4,
};

// One column of a table to create; the foreign key, when present, is passed to ForeignKey as
// written.
struct ColumnSpec {
    const char* name;
    Type type;
    unsigned flags;
    const char* foreign_key;  // "table.column" or null
};

struct TableSpec {
    const char* name;
    std::vector<ColumnSpec> columns;
};

// Tables are listed so that every foreign key names a table that appears earlier in the list:
// clients, then users, then the two tables that point at both.
const TableSpec kTables[] = {
    {"clients",
     {{"id", Type::Uuid, kPrimary, nullptr},
      {"name", Type::Text, kUniqueIndex, nullptr},
      {"secret", Type::Text, kUniqueIndex, nullptr},
      {"is_active", Type::Flag, kPlain, nullptr},
      {"created_at", Type::Time, kPlain, nullptr}}},
    {"users",
     {{"id", Type::Uuid, kPrimary, nullptr},
      {"identifier", Type::Text, kUniqueIndex, nullptr},
      {"secret", Type::Text, kPlain, nullptr},
      {"secret_preview", Type::Text, kPlain, nullptr},
      {"is_active", Type::Flag, kPlain, nullptr},
      {"client_id", Type::Uuid, kPlain, "clients.id"}}},
    {"tokens",
     {{"id", Type::Uuid, kPrimary, nullptr},
      {"user_id", Type::Uuid, kPlain, "users.id"},
      {"client_id", Type::Uuid, kPlain, "clients.id"},
      {"is_revoked", Type::Flag, kPlain, nullptr}}},
    {"third_party_integration_auths",
     {{"id", Type::Uuid, kPrimary, nullptr},
      {"user_id", Type::Uuid, kPlain, "users.id"},
      {"client_id", Type::Uuid, kPlain, "clients.id"},
      {"connector", Type::Text, kNotNull, nullptr},
      {"user_identifier", Type::Text, kNotNull, nullptr},
      {"auth_string", Type::Text, kNotNull, nullptr},
      {"auth_scopes", Type::TextArray, kNotNull, nullptr}}},
};

// A new type object is built for every column. Uuid uses the PostgreSQL UUID with as_uuid, and
// TextArray is an ARRAY of String; the final None is reached only by a value outside the enum.
nb::object column_type(nb::handle module, Type type) {
    nb::object sa = module.attr(VEMO_ID("sqlalchemy"));
    switch (type) {
        case Type::Uuid: return module.attr("UUID")("as_uuid"_a = true);
        case Type::Text: return sa.attr("String")();
        case Type::Flag: return sa.attr("Boolean")();
        case Type::Time: return sa.attr("DateTime")();
        case Type::TextArray: return module.attr("ARRAY")(sa.attr("String"));
    }
    return nb::none();
}

// For example, the clients "name" column becomes Column("name", String(), unique=True,
// index=True), and users.client_id becomes Column("client_id", UUID(as_uuid=True),
// ForeignKey("clients.id")).
nb::object make_column(nb::handle module, const ColumnSpec& spec) {
    nb::object sa = module.attr(VEMO_ID("sqlalchemy"));
    nb::list args;
    args.append(spec.name);
    args.append(column_type(module, spec.type));
    if (spec.foreign_key) args.append(sa.attr("ForeignKey")(spec.foreign_key));
    nb::dict kw;
    // A primary key column also gets index=True, which gives it its own plain index as well as the
    // key.
    if (spec.flags & kPrimary) {
        kw["primary_key"] = true;
        kw["index"] = true;
    }
    if (spec.flags & kUniqueIndex) {
        kw["unique"] = true;
        kw["index"] = true;
    }
    // Without kNotNull, nullable is left unset, and SQLAlchemy's default applies.
    if (spec.flags & kNotNull) kw["nullable"] = false;
    return sa.attr("Column")(*args, **kw);
}

nb::object migrate(Args& a) {
    nb::handle module = a.data();
    // a[0] is self, which this migrate does not use.
    nb::handle engine = a[1];
    authentication::log_debug(module, "doing database migration");
    authentication::in_migration(module, engine, [&](nb::handle, nb::handle ops) {
        // The inspector reads the committed schema over its own connection, so tables created
        // earlier in this loop are not visible to it; this is harmless because each name is
        // checked only once, before it would be created.
        nb::object inspector = authentication::engine_inspector(module, engine);
        for (const TableSpec& table : kTables) {
            // An existing table is skipped whole; its columns are not compared with the
            // specification.
            if (truthy(inspector.attr(VEMO_ID("has_table"))(table.name))) {
                authentication::log_debug(module,
                                          std::string("Table '") + table.name + "' already exists");
                continue;
            }
            nb::list args;
            args.append(table.name);
            for (const ColumnSpec& column : table.columns) args.append(make_column(module, column));
            // Called as create_table(name, column, ...), inside the migration's transaction.
            ops.attr(VEMO_ID("create_table"))(*args);
            authentication::log_debug(module, std::string("Created ") + table.name + " table");
        }
    });
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Migration 1: the initial authentication tables.");
    // UUID and ARRAY come from the PostgreSQL dialect, so this migration builds
    // PostgreSQL-specific column types.
    authentication::import_migration_base(m);
    nb::object postgresql = import("sqlalchemy.dialects.postgresql");
    m.attr("UUID") = postgresql.attr("UUID");
    m.attr("ARRAY") = postgresql.attr("ARRAY");
    m.attr("V1initTableAuth") =
        authentication::migration_class(m, "V1initTableAuth", 1,
                                        "Create initial tables for authentication",
                                        "Create the clients, users, tokens and integration tables.",
                                        migrate)
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.database_migration.migration_versions.V1_init_table_auth",
            exec)
