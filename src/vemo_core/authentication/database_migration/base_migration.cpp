// vemo_core.authentication.database_migration.base_migration: the contract of
// every schema migration and the recording of its version.
#include "vemo_core/authentication/database_migration/migration_support.h"

namespace {

using namespace vemo;
using namespace vemo::rt;

// The base migrate does nothing and returns None; each class built by migration_class registers
// its own migrate in its place.
nb::object migrate(Args&) { return nb::none(); }

// record_version(self, engine): one UPDATE without WHERE on the table's one row.
nb::object record_version(Args& a) {
    // The arguments are self and engine; the module comes from the function's data, which is set
    // to this module at registration, so that text and logging are read from its attributes.
    nb::handle self = a[0];
    nb::handle module = a.data();
    authentication::in_transaction(a[1], [&](nb::handle conn) {
        nb::object version = self.attr(VEMO_ID("version"));
        nb::object description = self.attr(VEMO_ID("description"));
        // The class default description is the empty string, so a subclass that keeps it is
        // recorded as, for example, "Migration for 5".
        if (!truthy(description)) {
            std::string fallback = "Migration for " + text_of(version);
            description = nb::str(fallback.c_str(), fallback.size());
        }
        nb::dict params;
        params[VEMO_ID("version")] = version;
        params[VEMO_ID("description")] = description;
        // Without a WHERE clause, every row of the table is rewritten; if the table has no row,
        // the statement changes nothing and raises nothing.
        conn.attr(VEMO_ID("execute"))(
            module.attr(VEMO_ID("text"))("UPDATE vemo_auth_database_versions SET version = "
                                         ":version, description = :description "),
            params);
        std::string message =
            "Recorded migration v" + text_of(self.attr(VEMO_ID("version"))) +
            " in database_versions table.";
        // The debug line is logged inside the transaction, so it comes before the commit and is
        // still logged if the commit then fails.
        module.attr(VEMO_ID("logging")).attr(VEMO_ID("debug"))(nb::str(message.c_str()));
    });
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Base class of the schema migrations.");
    // record_version reads logging and text as module attributes, so they must be set before any
    // migration records its version.
    m.attr("logging") = import("logging");
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("text") = import_from("sqlalchemy", "text");

    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    // Version is only annotated here, with no value; each migration class gives its own integer,
    // and record_version reads it from self.
    m.attr("DbMigration") =
        ClassBuilder("DbMigration", m)
            .base(m.attr("ABC"))
            .doc("Base class for database migrations.")
            .annotation("version", int_t)
            .annotation("description", str_t)
            .attr("description", nb::str(""))
            .method(FunctionBuilder("migrate", migrate)
                        .doc("Apply the migration.")
                        .param("self")
                        .param("engine"),
                    true)
            .method(FunctionBuilder("record_version", record_version)
                        .doc("Write this migration's version and description to the "
                             "version table.")
                        .data(m)
                        .param("self")
                        .param("engine")
                        .returns(nb::none()))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.database_migration.base_migration", exec)
