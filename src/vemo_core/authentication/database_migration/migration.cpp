// vemo_core.authentication.database_migration.migration: the runner that
// applies, in order of version, every migration newer than the stored one.
#include "runtime/runtime.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

using namespace vemo::rt;

// A migration's module path and class name, used once at import and once per run.
struct Listed {
    const char* module;
    const char* name;
};

// The order of this list does not matter for running, because run_migrations sorts by version; it
// only breaks ties between equal versions.
constexpr Listed kMigrations[] = {
    {"vemo_core.authentication.database_migration.migration_versions.V1_init_table_auth",
     "V1initTableAuth"},
    {"vemo_core.authentication.database_migration.migration_versions.V2_multi_account_integration",
     "V2multiAccountIntegration"},
    {"vemo_core.authentication.database_migration.migration_versions.V3_add_integration_indexes",
     "V3AddIntegrationIndexes"},
    {"vemo_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings",
     "V4EncryptAuthStrings"},
    {"vemo_core.authentication.database_migration.migration_versions."
     "V5_add_field_clients_can_get_integrations",
     "V5AddFieldClientsCanGetIntegrations"},
    {"vemo_core.authentication.database_migration.migration_versions.V6_add_field_token_expire",
     "V6AddFieldTokenExpire"},
};

// Logs on the root logger through the module's logging attribute.
void debug(nb::handle module, const std::string& message) {
    module.attr(VEMO_ID("logging"))
        .attr(VEMO_ID("debug"))(nb::str(message.c_str(), message.size()));
}

// int(value) as the interpreter computes it.
nb::object as_int(nb::handle value) {
    // PyNumber_Long returns a new reference or null with an error set. The string "3" becomes 3,
    // and a float 3.9 becomes 3.
    nb::object r = nb::steal(PyNumber_Long(value.ptr()));
    if (!r) throw nb::python_error();
    return r;
}

// run_migrations(engine, current_version=0)
nb::object run_migrations(Args& a) {
    // The data is this module, and a[1] is current_version, which defaults to 0, so every listed
    // migration runs.
    nb::handle module = a.data();
    nb::handle engine = a[0];
    nb::handle current = a[1];

    // The listed classes, sorted (stably) by the integer value of their version.
    std::vector<std::pair<nb::object, nb::object>> migrations;
    // The classes come from the module attributes that exec set, so they are not imported again on
    // each run.
    for (const Listed& listed : kMigrations) {
        nb::object cls = module.attr(listed.name);
        migrations.emplace_back(as_int(cls.attr(VEMO_ID("version"))), cls);
    }
    // A failed comparison cannot leave the sort through its return value, so it throws instead;
    // the stable sort keeps equal versions in their listed order.
    std::stable_sort(migrations.begin(), migrations.end(), [](const auto& x, const auto& y) {
        int lt = PyObject_RichCompareBool(x.first.ptr(), y.first.ptr(), Py_LT);
        if (lt < 0) throw nb::python_error();
        return lt == 1;
    });

    // The current version is compared as given, not converted with int; current_version=3 skips V1
    // to V3 and runs V4 to V6.
    const std::string current_text = text_of(current);
    for (auto& [unused, cls] : migrations) {
        nb::object version = as_int(cls.attr(VEMO_ID("version")));
        const std::string version_text = text_of(version);
        int skip = PyObject_RichCompareBool(version.ptr(), current.ptr(), Py_LE);
        if (skip < 0) throw nb::python_error();
        if (skip) {
            debug(module, "Skipping migration " + version_text + " (current version: " +
                              current_text + ")");
            continue;
        }
        // Each migration gets a fresh instance. migrate and record_version each run their own
        // transaction, and an exception from migrate ends the loop before its version is recorded
        // or any later migration runs.
        nb::object migration = cls();
        debug(module, "Running migration: " + text_of(cls.attr(VEMO_ID("__name__"))));
        migration.attr(VEMO_ID("migrate"))(engine);
        debug(module, "Migration " + version_text + " applied.");
        migration.attr(VEMO_ID("record_version"))(engine);
    }
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "The runner of the schema migrations.");
    m.attr("logging") = import("logging");
    // Every listed class is imported when this module loads, so any migration that fails to import
    // also stops the runner from loading.
    for (const Listed& listed : kMigrations) m.attr(listed.name) = import_from(listed.module, listed.name);
    m.attr("run_migrations") =
        FunctionBuilder("run_migrations", run_migrations)
            .doc("Apply, in order of version, every migration newer than current_version\n"
                 "and record each one's version right after it ran.")
            .module(m.attr("__name__"))
            .data(m)
            .param("engine")
            .param("current_version").def(nb::int_(0)).ann((PyObject*)&PyLong_Type)
            .returns(nb::none())
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.database_migration.migration", exec)
