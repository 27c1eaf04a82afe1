// vemo_core.authentication.database_migration.migration_versions.V3_add_integration_indexes:
// composite indexes for the repositories' combined filters.
#include "vemo_core/authentication/database_migration/migration_support.h"

namespace {

using namespace vemo;
using namespace vemo::rt;

// method is the name under which add_index is registered for this entry, and migrate calls that
// name.
struct IndexSpec {
    const char* method;
    const char* name;
    const char* table;
    std::initializer_list<const char*> columns;
};

// The tokens index leads with the token's own id, as existing databases carry it.
const IndexSpec kIndexes[] = {
    {"_add_integration_auth_indexes", "idx_client_id_user_id_connector",
     "third_party_integration_auths", {"client_id", "user_id", "connector"}},
    {"_add_token_indexes", "idx_tokens_user_id_client_id", "tokens",
     {"id", "user_id", "client_id"}},
    {"_add_user_indexes", "idx_client_id_identifier", "users", {"client_id", "identifier"}},
};

// _get_table_indexes(self, inspector, table_name) -> set of names
nb::object table_indexes(Args& a) {
    // PySet_New(nullptr) returns a new empty set, or null on failure.
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!names) throw nb::python_error();
    // a[1] is the inspector and a[2] the table name; only the index names are collected, and a
    // table with no indexes gives an empty set.
    for (nb::handle index : a[1].attr(VEMO_ID("get_indexes"))(a[2]))
        if (PySet_Add(names.ptr(), nb::object(index[VEMO_ID("name")]).ptr()) != 0)
            throw nb::python_error();
    return names;
}

// _add_*_indexes(self, ops, inspector); the function's data is (module, index number).
nb::object add_index(Args& a) {
    // The data is the tuple (module, i) built in exec, where i selects this method's entry in
    // kIndexes.
    nb::handle self = a[0];
    nb::object module = a.data()[0];
    // i comes from the registration loop, which stays below std::size(kIndexes), so the lookup is
    // within the array.
    const IndexSpec& spec = kIndexes[nb::cast<size_t>(a.data()[1])];
    // a[1] is the Alembic Operations object and a[2] the inspector, as migrate passes them.
    nb::object existing = self.attr(VEMO_ID("_get_table_indexes"))(a[2], spec.table);
    // Presence is judged by name only, so an index with this name but other columns counts as
    // present and is left unchanged.
    int present = PySequence_Contains(existing.ptr(), nb::str(spec.name).ptr());
    if (present < 0) throw nb::python_error();
    if (!present) {
        // Called as create_index(name, table, [columns]) in the migration's transaction.
        a[1].attr(VEMO_ID("create_index"))(spec.name, spec.table, str_list(spec.columns));
        authentication::log_debug(module, std::string("Created index '") + spec.name + "'");
    } else {
        authentication::log_debug(module, std::string("Index '") + spec.name + "' already exists");
    }
    return nb::none();
}

nb::object migrate(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::handle engine = a[1];
    authentication::log_applying(module, self);
    authentication::in_migration(module, engine, [&](nb::handle, nb::handle ops) {
        nb::object inspector = authentication::engine_inspector(module, engine);
        // The indexes are created in array order: integrations, then tokens, then users.
        for (const IndexSpec& spec : kIndexes) self.attr(spec.method)(ops, inspector);
    });
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Migration 3: composite indexes.");
    authentication::import_migration_base(m);
    nb::object ops_t = m.attr("Operations");
    nb::object inspector_t = import_from("sqlalchemy", "Inspector");
    ClassBuilder builder = authentication::migration_class(
        m, "V3AddIntegrationIndexes", 3,
        "Add composite indexes for authentication queries optimization",
        "Add the composite indexes of integrations, tokens and users.", migrate);
    // All three methods share add_index and differ only in their data tuple.
    for (size_t i = 0; i < std::size(kIndexes); ++i)
        builder.method(FunctionBuilder(kIndexes[i].method, add_index)
                           .doc("Create the table's composite index when no index has its name.")
                           .data(nb::make_tuple(m, i))
                           .param("self")
                           .param("ops").ann(ops_t)
                           .param("inspector").ann(inspector_t)
                           .returns(nb::none()));
    // The helper is annotated as returning set[str], matching the set that table_indexes builds.
    builder.method(FunctionBuilder("_get_table_indexes", table_indexes)
                       .doc("The names of the table's indexes.")
                       .param("self")
                       .param("inspector").ann(inspector_t)
                       .param("table_name").ann((PyObject*)&PyUnicode_Type)
                       .returns(import("builtins").attr("set")[(PyObject*)&PyUnicode_Type]));
    m.attr("V3AddIntegrationIndexes") = builder.build();
}

}  // namespace

VEMO_MODULE(
    "vemo_core.authentication.database_migration.migration_versions.V3_add_integration_indexes",
    exec)
