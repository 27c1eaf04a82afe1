// vemo_core.authentication.database: the process-wide database adapter, the
// data store built on it, and the start-up schema step (the version table
// and the migration runner).
//
// The adapter's engine, session registry and declarative base are class
// attributes: the table models derive from `base` at import, before any
// engine exists. Every collaborator (sqlalchemy, orm, the runner, the
// clock, the step functions) is a module attribute looked up at call time.
#include "runtime/runtime.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

constexpr const char* kVersionTable = "vemo_auth_database_versions";

// The key of the advisory lock that serialises the start-up schema step
// across processes ("vemoauth" read as a big-endian 64-bit integer).
constexpr const char* kLockStatement = "SELECT pg_advisory_lock(8531345394267157608)";

// ------------------------------------------------------------------ data store

// SQLAlchemySQLDataStore.__init__(self, engine_or_url, pool_size=10,
// max_overflow=10, autoflush=True, **kwargs)
nb::object store_init(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::object adapter = module.attr(VEMO_ID("DatabaseAdapter"))();
    nb::dict kw;
    kw[VEMO_ID("engine_or_url")] = a[1];
    kw[VEMO_ID("pool_size")] = a[2];
    kw[VEMO_ID("max_overflow")] = a[3];
    kw[VEMO_ID("autoflush")] = a[4];
    // The further keywords cannot repeat the named ones: those bind above.
    for (auto [key, value] : nb::borrow<nb::dict>(a[5])) kw[key] = value;
    adapter.attr(VEMO_ID("initialize"))(**kw);
    self.attr(VEMO_ID("db")) = adapter.attr(VEMO_ID("db"));
    self.attr(VEMO_ID("engine")) = adapter.attr(VEMO_ID("engine"));
    return nb::none();
}

// ---------------------------------------------------------------------- adapter

// DatabaseAdapter.initialize(cls, engine_or_url, pool_size=10,
// max_overflow=10, autocommit=False, autoflush=True)
nb::object adapter_initialize(Args& a) {
    nb::handle cls = a[0];
    nb::handle module = a.data();
    nb::handle engine_or_url = a[1];
    // Nothing is replaced before the engine exists: a bad URL leaves the
    // adapter as it was.
    nb::object engine;
    if (PyUnicode_Check(engine_or_url.ptr()))
        engine = module.attr(VEMO_ID("sqlalchemy"))
                     .attr(VEMO_ID("create_engine"))(engine_or_url, "pool_size"_a = a[2],
                                                     "max_overflow"_a = a[3]);
    else
        engine = nb::borrow(engine_or_url);
    cls.attr(VEMO_ID("engine")) = engine;

    nb::object orm = module.attr(VEMO_ID("orm"));
    nb::object factory = orm.attr(VEMO_ID("sessionmaker"))(
        "autocommit"_a = a[4], "autoflush"_a = a[5], "bind"_a = cls.attr(VEMO_ID("engine")));
    cls.attr(VEMO_ID("db")) = orm.attr(VEMO_ID("scoped_session"))(factory);
    cls.attr(VEMO_ID("base")).attr(VEMO_ID("query")) =
        cls.attr(VEMO_ID("db")).attr(VEMO_ID("query_property"))();
    return nb::none();
}

nb::object adapter_has_table(Args& a) {
    nb::object inspector =
        a.data().attr(VEMO_ID("sqlalchemy")).attr(VEMO_ID("inspect"))(a[0].attr(VEMO_ID("engine")));
    return inspector.attr(VEMO_ID("has_table"))(a[1]);
}

// -------------------------------------------------------------- start-up schema

void debug(nb::handle module, const char* message) {
    module.attr(VEMO_ID("logging")).attr(VEMO_ID("debug"))(message);
}

nb::object create_versioning_table(Args& a) {
    nb::handle module = a.data();
    nb::handle engine = a[0];
    rt::with_block(engine.attr(VEMO_ID("begin"))(), [&](nb::handle conn) {
        nb::object context =
            module.attr(VEMO_ID("MigrationContext")).attr(VEMO_ID("configure"))(conn);
        nb::object ops = module.attr(VEMO_ID("Operations"))(context);
        // The inspector works on the engine: it sees only committed tables.
        nb::object sa = module.attr(VEMO_ID("sqlalchemy"));
        if (truthy(sa.attr(VEMO_ID("inspect"))(engine).attr(VEMO_ID("has_table"))(kVersionTable))) {
            debug(module, "Table 'database_versions' already exists");
            return nb::none();
        }
        debug(module, "Creating database_versions table");
        nb::object Column = sa.attr(VEMO_ID("Column"));
        ops.attr(VEMO_ID("create_table"))(
            kVersionTable, Column("id", sa.attr("Integer"), "primary_key"_a = true),
            Column("version", sa.attr("Integer"), "nullable"_a = false, "unique"_a = true),
            Column("description", sa.attr("String")), Column("applied_at", sa.attr("DateTime")));
        nb::object now = module.attr(VEMO_ID("datetime")).attr(VEMO_ID("now"))();
        std::string insert =
            "INSERT INTO vemo_auth_database_versions (id, version, description, applied_at) "
            "VALUES (1, 0, 'Initial version', '" + text_of(now) + "')";
        ops.attr(VEMO_ID("execute"))(insert);
        debug(module, "Created database_versions table");
        return nb::none();
    });
    return nb::none();
}

nb::object get_versions(Args& a) {
    nb::handle module = a.data();
    return rt::with_block(a[0].attr(VEMO_ID("begin"))(), [&](nb::handle conn) {
        nb::object statement =
            module.attr(VEMO_ID("text"))("SELECT version FROM vemo_auth_database_versions");
        return conn.attr(VEMO_ID("execute"))(statement).attr(VEMO_ID("first"))();
    });
}

void run_schema_step(nb::handle module, nb::handle engine) {
    module.attr(VEMO_ID("_create_versioning_table"))(engine);
    nb::object current = module.attr(VEMO_ID("_get_versions"))(engine)[nb::int_(0)];
    module.attr(VEMO_ID("run_migrations"))(engine, current);
}

// initialize_authentication_db(data_store). Processes that start together
// (several web workers) would race on the schema, so the whole step runs
// under a database-wide advisory lock, held by a connection of its own that
// is taken out of the pool: the step's own connections keep the pool's room,
// and closing it at the end, whatever happened, ends its database session and
// so releases the lock. A second process waits, then finds the schema up to date.
nb::object initialize_authentication_db(Args& a) {
    nb::handle module = a.data();
    nb::object engine = a[0].attr(VEMO_ID("engine"));
    nb::object lock_conn = engine.attr(VEMO_ID("connect"))();
    rt::with_block(lock_conn, [&](nb::handle conn) {
        conn.attr(VEMO_ID("detach"))();
        conn.attr(VEMO_ID("execute"))(module.attr(VEMO_ID("text"))(kLockStatement));
        // The lock belongs to the database session and outlives the
        // transaction, which must not stay open while the step runs.
        conn.attr(VEMO_ID("commit"))();
        run_schema_step(module, engine);
        return nb::none();
    });
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Database adapter, data store and start-up schema step of the "
               "authentication subsystems.");
    m.attr("logging") = import("logging");
    m.attr("datetime") = import_from("datetime", "datetime");
    nb::object typing = import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Union") = typing.attr("Union");
    nb::object sa = import("sqlalchemy");
    m.attr("sqlalchemy") = sa;
    m.attr("MigrationContext") = import_from("alembic.migration", "MigrationContext");
    m.attr("Operations") = import_from("alembic.operations", "Operations");
    m.attr("orm") = import("sqlalchemy.orm");
    m.attr("text") = sa.attr("text");
    nb::object Engine = import_from("sqlalchemy.engine", "Engine");
    m.attr("Engine") = Engine;
    m.attr("run_migrations") =
        import_from("vemo_core.authentication.database_migration.migration", "run_migrations");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    nb::object engine_or_str = union_of(Engine, str_t);

    nb::object store =
        ClassBuilder("SQLAlchemySQLDataStore", m)
            .doc("Data store of the authentication subsystems.\n\n"
                 "Building one (re)initialises DatabaseAdapter and keeps its engine and\n"
                 "session registry as the attributes `engine` and `db`.")
            .method(FunctionBuilder("__init__", store_init)
                        .doc("Initialise the adapter from a URL or an engine and keep its "
                             "engine and registry.")
                        .data(m)
                        .param("self")
                        .param("engine_or_url").ann(engine_or_str)
                        .param("pool_size").def(nb::int_(10)).ann(int_t)
                        .param("max_overflow").def(nb::int_(10)).ann(int_t)
                        .param("autoflush").def(nb::bool_(true)).ann(bool_t)
                        .varkw("kwargs")
                        .returns(nb::none()))
            .build();
    m.attr("SQLAlchemySQLDataStore") = store;

    // Re-running the module keeps the one declarative base, so the table
    // models already declared on it stay valid.
    nb::object base;
    if (nb::hasattr(m, "DatabaseAdapter"))
        base = m.attr("DatabaseAdapter").attr("base");
    else
        base = m.attr("orm").attr("declarative_base")();
    nb::object typing_union =
        typing.attr("Union")[nb::make_tuple(Engine, str_t)];
    m.attr("DatabaseAdapter") =
        ClassBuilder("DatabaseAdapter", m)
            .doc("Initializes a database engine and session using SQLAlchemy.\n\n"
                 "Provides a scoped session and a base query property for interacting with "
                 "the database.")
            .attr("engine", nb::none())
            .attr("db", nb::none())
            .attr("base", base)
            .class_method(FunctionBuilder("initialize", adapter_initialize)
                              .doc("Build (or take) the engine, the thread-scoped session "
                                   "registry and the models' query property.")
                              .data(m)
                              .param("cls")
                              .param("engine_or_url").ann(typing_union)
                              .param("pool_size").def(nb::int_(10)).ann(int_t)
                              .param("max_overflow").def(nb::int_(10)).ann(int_t)
                              .param("autocommit").def(nb::bool_(false)).ann(bool_t)
                              .param("autoflush").def(nb::bool_(true)).ann(bool_t)
                              .returns(nb::none()))
            .class_method(FunctionBuilder("has_table", adapter_has_table)
                              .doc("Whether the database has a table of that name in its "
                                   "default schema.")
                              .data(m)
                              .param("cls")
                              .param("table_name").ann(str_t)
                              .returns(bool_t))
            .build();

    m.attr("initialize_authentication_db") =
        FunctionBuilder("initialize_authentication_db", initialize_authentication_db)
            .doc("Initialize the database and do migrations.\n\n"
                 "Creates the schema version table when missing, reads the stored version\n"
                 "and applies every newer migration in order. Processes that start together\n"
                 "take turns through a database advisory lock.")
            .module(m.attr("__name__"))
            .data(m)
            .param("data_store").ann(store)
            .returns(nb::none())
            .build();
    m.attr("_create_versioning_table") =
        FunctionBuilder("_create_versioning_table", create_versioning_table)
            .doc("Create and seed the schema version table when it is missing.")
            .module(m.attr("__name__"))
            .data(m)
            .param("db_engine")
            .returns(nb::none())
            .build();
    m.attr("_get_versions") =
        FunctionBuilder("_get_versions", get_versions)
            .doc("The first row of the schema version table, or None.")
            .module(m.attr("__name__"))
            .data(m)
            .param("db_engine")
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.database", exec)
