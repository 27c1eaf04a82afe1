// What the migration modules share: the migration's own transaction with its
// Alembic operations, and the class shape every migration has.
#pragma once

#include "runtime/runtime.h"
#include "vemo_core/authentication/common/session_frame.h"

namespace vemo::authentication {

// with engine.begin() as conn: body(conn), as every migration runs its
// transaction. An error that leaves it is the migration's error as the body
// raised it: a statement error has its bound values hidden (hide_bound_values:
// a credential being encrypted must not reach a log line or the start-up's
// error), and a rollback that fails on the way out (the database dropped the
// connection meanwhile) does not replace it; the database discards the
// transaction of a lost connection anyway.
template <typename F>
void in_transaction(nb::handle engine, F&& body) {
    try {
        rt::with_block(engine.attr(VEMO_ID("begin"))(), rt::ExitError::KeepsBodyError,
                       [&](nb::handle conn) {
                           body(conn);
                           return nb::none();
                       });
    } catch (nb::python_error& e) {
        {
            rt::Handling handling(e.value());
            hide_bound_values(e.value());
        }
        throw;
    }
}

// with engine.begin() as conn:
//     ops = Operations(MigrationContext.configure(conn))
//     body(conn, ops)
// in the transaction above. `MigrationContext` and `Operations` are
// attributes of the migration's module.
template <typename F>
void in_migration(nb::handle module, nb::handle engine, F&& body) {
    in_transaction(engine, [&](nb::handle conn) {
        nb::object context =
            module.attr(VEMO_ID("MigrationContext")).attr(VEMO_ID("configure"))(conn);
        nb::object ops = module.attr(VEMO_ID("Operations"))(context);
        body(conn, ops);
    });
}

// sqlalchemy.inspect(engine): reads the committed schema through a pooled
// connection of its own, not the migration's.
inline nb::object engine_inspector(nb::handle module, nb::handle engine) {
    return module.attr(VEMO_ID("sqlalchemy")).attr(VEMO_ID("inspect"))(engine);
}

// logging.debug(message) on the root logger, through the module's `logging`.
inline void log_debug(nb::handle module, nb::handle message) {
    module.attr(VEMO_ID("logging")).attr(VEMO_ID("debug"))(message);
}
inline void log_debug(nb::handle module, const std::string& message) {
    log_debug(module, nb::str(message.c_str(), message.size()));
}

// logging.debug("Applying migration %s: %s", self.version, self.description)
inline void log_applying(nb::handle module, nb::handle self) {
    module.attr(VEMO_ID("logging"))
        .attr(VEMO_ID("debug"))("Applying migration %s: %s", self.attr(VEMO_ID("version")),
                                self.attr(VEMO_ID("description")));
}

// A migration class: a DbMigration subclass with its version, description
// and migrate(self, engine); the function's data is the module.
inline rt::ClassBuilder migration_class(nb::handle module, const char* name, long version,
                                        const char* description, const char* doc,
                                        rt::Impl migrate) {
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    rt::ClassBuilder builder(name, module);
    builder.base(module.attr("DbMigration"))
        .doc(doc)
        .annotation("version", int_t)
        .annotation("description", str_t)
        .attr("version", nb::int_(version))
        .attr("description", nb::str(description))
        .method(rt::FunctionBuilder("migrate", migrate)
                    .doc("Apply the migration.")
                    .data(module)
                    .param("self")
                    .param("engine").ann(module.attr("sqlalchemy").attr("Engine"))
                    .returns(nb::none()));
    return builder;
}

// The imports every migration module makes.
inline void import_migration_base(nb::handle module) {
    module.attr("logging") = rt::import("logging");
    module.attr("sqlalchemy") = rt::import("sqlalchemy");
    module.attr("MigrationContext") = rt::import_from("alembic.migration", "MigrationContext");
    module.attr("Operations") = rt::import_from("alembic.operations", "Operations");
    module.attr("DbMigration") = rt::import_from(
        "vemo_core.authentication.database_migration.base_migration", "DbMigration");
}

}  // namespace vemo::authentication
