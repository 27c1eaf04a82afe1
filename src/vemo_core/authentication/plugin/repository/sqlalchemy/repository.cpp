// vemo_core.authentication.plugin.repository.sqlalchemy.repository:
// integration rows on the shared data store.
//
// The repository stores and returns every value as it is given: credentials
// arrive encrypted and leave encrypted, and which account is selected is the
// service's business. Each operation runs in the session frame (the thread's
// own session, its own commit, errors mapped) and hands out
// `ThirdPartyIntegrationAuth` records built from rows, never rows.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/session_frame.h"
#include "vemo_core/authentication/plugin/repository/operations.h"

#include <iterator>

namespace {

using namespace vemo::rt;
using vemo::authentication::equals;
using vemo::authentication::import_frame_collaborators;
using vemo::authentication::keep_session_registry;
using vemo::authentication::Clauses;
using vemo::authentication::in_session;
using vemo::authentication::Refusal;
namespace integration_repository = vemo::authentication::integration_repository;

// Reads refuse only data errors. The two strings after the kind are names imported by
// import_frame_collaborators in exec.
const Clauses kQuery{Refusal::Data, "INVALID_DATA_FORMAT_QUERY", "integration",
                     "INVALID_QUERY_PARAMETERS", "integration"};
// Writes also treat integrity errors, such as a duplicate account or an unknown client or user, as
// refusals of the data.
const Clauses kCreation{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR",
                        "Integration creation", "ALREADY_EXISTS_OR_INVALID_DATA", "Integration"};
const Clauses kUpdate{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR", "Integration update",
                      "UPDATE_CONSTRAINT_OR_DATA_ERROR", "Integration"};
const Clauses kDeletion{Refusal::Data, "INVALID_DATA_FORMAT_DELETION", "integration",
                        "INVALID_DELETION_PARAMETERS", "integration"};

// `column == value` as SQLAlchemy builds it (a clause, not a truth value).
nb::object table(nb::handle module) { return module.attr(VEMO_ID("DBThirdPartyIntegrationAuth")); }

// model_validate accepts an ORM row because ThirdPartyIntegrationAuth sets from_attributes=True.
// The record carries auth_string and auth_scopes but not selected.
nb::object record(nb::handle module, nb::handle row) {
    return module.attr(VEMO_ID("ThirdPartyIntegrationAuth")).attr(VEMO_ID("model_validate"))(row);
}

// A query's first() yields None when nothing matches, and that None is passed through unchanged.
nb::object optional_record(nb::handle module, nb::handle row) {
    return row.is_none() ? nb::none() : record(module, row);
}

// The records of every row the query yields, in the order it yields them.
nb::object records(nb::handle module, nb::handle query) {
    // A plain Python list is returned, empty when the query yields no rows.
    nb::list out;
    for (nb::handle row : query) out.append(record(module, row));
    return out;
}

// _get_integration_base_query(self, session, client_id, user_id, connector=None):
// the user's rows, narrowed to the connector whenever one is given. The empty
// text is a connector like any other; only None means every connector.
nb::object base_query(Args& a) {
    // Arguments by position: a[1] is the session, a[2] the client id, a[3] the user id and a[4]
    // the connector. Several arguments to one filter call are ANDed.
    nb::handle module = a.data();
    nb::handle session = a[1], connector = a[4];
    nb::object model = table(module);
    nb::object query = session.attr(VEMO_ID("query"))(model).attr(VEMO_ID("filter"))(
        equals(model.attr(VEMO_ID("client_id")), a[2]),
        equals(model.attr(VEMO_ID("user_id")), a[3]));
    // The query is only built here. It runs when a caller calls first(), all() or iterates it.
    if (!connector.is_none())
        query = query.attr(VEMO_ID("filter"))(equals(model.attr(VEMO_ID("connector")), connector));
    return query;
}

// self._get_integration_base_query(session, client_id, user_id, connector)
nb::object user_rows(nb::handle self, nb::handle session, nb::handle client_id, nb::handle user_id,
                     nb::handle connector) {
    // The lookup goes through the attribute of self, so a subclass that redefines
    // _get_integration_base_query changes every read that uses it.
    return self.attr(VEMO_ID("_get_integration_base_query"))(session, client_id, user_id,
                                                             connector);
}

// has_integration(self, client_id, user_id, connector) -> bool
nb::object has_integration(Args& a) {
    // first() stops at one row, which is enough to answer yes or no. a[1..3] are client id, user
    // id and connector.
    return in_session(a[0], a.data(), kQuery, [&](nb::handle session) -> nb::object {
        nb::object row = user_rows(a[0], session, a[1], a[2], a[3]).attr(VEMO_ID("first"))();
        return nb::bool_(!row.is_none());
    });
}

// get_integration(self, client_id, user_id, connector, user_identifier)
nb::object get_integration(Args& a) {
    nb::handle module = a.data();
    // The account filter is added to the user's rows for the connector. first() returns one row in
    // the database's order when several match.
    return in_session(a[0], module, kQuery, [&](nb::handle session) -> nb::object {
        nb::object row = user_rows(a[0], session, a[1], a[2], a[3])
                             .attr(VEMO_ID("filter"))(
                                 equals(table(module).attr(VEMO_ID("user_identifier")), a[4]))
                             .attr(VEMO_ID("first"))();
        return optional_record(module, row);
    });
}

// get_selected_integration(self, client_id, user_id, connector)
nb::object get_selected_integration(Args& a) {
    nb::handle module = a.data();
    // Only rows whose selected flag is stored as true match. With no such row the result is None.
    return in_session(a[0], module, kQuery, [&](nb::handle session) -> nb::object {
        nb::object row = user_rows(a[0], session, a[1], a[2], a[3])
                             .attr(VEMO_ID("filter"))(
                                 equals(table(module).attr(VEMO_ID("selected")), Py_True))
                             .attr(VEMO_ID("first"))();
        return optional_record(module, row);
    });
}

// get_latest_created_integration(self, client_id, user_id, connector)
nb::object get_latest_created_integration(Args& a) {
    nb::handle module = a.data();
    return in_session(a[0], module, kQuery, [&](nb::handle session) -> nb::object {
        // Sorting on created_at descending puts the newest row first, so first() takes it. For
        // example, rows created at 10:00 and 10:05 give the 10:05 one.
        nb::object newest_first = table(module).attr(VEMO_ID("created_at")).attr(VEMO_ID("desc"))();
        nb::object row = user_rows(a[0], session, a[1], a[2], a[3])
                             .attr(VEMO_ID("order_by"))(newest_first)
                             .attr(VEMO_ID("first"))();
        return optional_record(module, row);
    });
}

// get_integrations(self, client_id, user_id, connector=None)
nb::object get_integrations(Args& a) {
    nb::handle module = a.data();
    return in_session(a[0], module, kQuery, [&](nb::handle session) -> nb::object {
        // all() runs the query. A connector of None, which is the declared default, lists every
        // connector of the user.
        nb::object rows = user_rows(a[0], session, a[1], a[2], a[3]).attr(VEMO_ID("all"))();
        return records(module, rows);
    });
}

// create_integration(self, integration): a new row with a fresh id and the
// database's time of insertion; the record's own id is not used.
nb::object create_integration(Args& a) {
    nb::handle module = a.data();
    nb::handle integration = a[1];
    // Exactly seven fields are copied. id and created_at come from the table's defaults. commit
    // runs before refresh, and refresh then reloads the row so the returned record shows the
    // stored id and the database's insertion time.
    return in_session(a[0], module, kCreation, [&](nb::handle session) -> nb::object {
        nb::dict columns;
        for (nb::handle name : {VEMO_ID("client_id"), VEMO_ID("user_id"), VEMO_ID("connector"),
                                VEMO_ID("user_identifier"), VEMO_ID("auth_string"),
                                VEMO_ID("auth_scopes"), VEMO_ID("selected")})
            columns[name] = integration.attr(name);
        nb::object row = table(module)(**columns);
        session.attr(VEMO_ID("add"))(row);
        session.attr(VEMO_ID("commit"))();
        session.attr(VEMO_ID("refresh"))(row);
        return record(module, row);
    });
}

// update_integration(self, integration): writes the credential, the scopes
// and the selection of the row with the record's id; the row's owner,
// connector and account stay as stored whatever the record says.
nb::object update_integration(Args& a) {
    nb::handle module = a.data();
    nb::handle integration = a[1];
    return in_session(a[0], module, kUpdate, [&](nb::handle session) -> nb::object {
        nb::object model = table(module);
        // The row is found by id alone. client_id and user_id from the record are not used to
        // narrow it.
        nb::object row = session.attr(VEMO_ID("query"))(model)
                             .attr(VEMO_ID("filter"))(equals(model.attr(VEMO_ID("id")),
                                                             integration.attr(VEMO_ID("id"))))
                             .attr(VEMO_ID("first"))();
        // With no row, nothing has changed and the call returns None without a commit.
        if (row.is_none()) return nb::none();
        // Only these three attributes are assigned, so the stored owner, connector and account
        // cannot change through an update.
        for (nb::handle name : {VEMO_ID("auth_string"), VEMO_ID("auth_scopes"), VEMO_ID("selected")})
            row.attr(name) = integration.attr(name);
        session.attr(VEMO_ID("commit"))();
        session.attr(VEMO_ID("refresh"))(row);
        return record(module, row);
    });
}

// delete_integration(self, client_id, user_id, connector, user_identifier):
// one bulk delete of the account; deleting nothing is no error.
nb::object delete_integration(Args& a) {
    nb::handle module = a.data();
    return in_session(a[0], module, kDeletion, [&](nb::handle session) -> nb::object {
        nb::object model = table(module);
        // Query.delete issues one DELETE statement without loading rows. When nothing matches, it
        // deletes nothing and raises no error.
        session.attr(VEMO_ID("query"))(model)
            .attr(VEMO_ID("filter"))(equals(model.attr(VEMO_ID("client_id")), a[1]),
                                     equals(model.attr(VEMO_ID("user_id")), a[2]),
                                     equals(model.attr(VEMO_ID("connector")), a[3]),
                                     equals(model.attr(VEMO_ID("user_identifier")), a[4]))
            .attr(VEMO_ID("delete"))();
        session.attr(VEMO_ID("commit"))();
        return nb::none();
    });
}

// get_integrations_by_connector(self, connector): the connector's rows of
// every client and user.
nb::object get_integrations_by_connector(Args& a) {
    nb::handle module = a.data();
    return in_session(a[0], module, kQuery, [&](nb::handle session) -> nb::object {
        nb::object model = table(module);
        // records iterates the query, which runs it. The rows of every client and user come back.
        nb::object query = session.attr(VEMO_ID("query"))(model).attr(VEMO_ID("filter"))(
            equals(model.attr(VEMO_ID("connector")), a[1]));
        return records(module, query);
    });
}

// delete_integrations(self, integration_ids): an empty list touches nothing,
// not even the session.
nb::object delete_integrations(Args& a) {
    nb::handle module = a.data();
    nb::handle ids = a[1];
    // An empty list, or any other falsy value such as None, returns None before in_session, so no
    // session is opened.
    if (!truthy(ids)) return nb::none();
    return in_session(a[0], module, kDeletion, [&](nb::handle session) -> nb::object {
        nb::object model = table(module);
        // in_ turns the ids into an IN clause, and all matching rows go in one DELETE.
        session.attr(VEMO_ID("query"))(model)
            .attr(VEMO_ID("filter"))(model.attr(VEMO_ID("id")).attr(VEMO_ID("in_"))(ids))
            .attr(VEMO_ID("delete"))();
        session.attr(VEMO_ID("commit"))();
        return nb::none();
    });
}

// Each import is bound into the module because the builders and the session frame read these names
// from it.
void exec(nb::handle m) {
    set_doc(m, "SQLAlchemy third-party integration repository.");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object optional_t = import_from("typing", "Optional");
    m.attr("UUID") = uuid;
    m.attr("Optional") = optional_t;
    nb::object session_t = import_from("sqlalchemy.orm", "Session");
    nb::object query_t = import_from("sqlalchemy.orm", "Query");
    m.attr("Session") = session_t;
    m.attr("Query") = query_t;
    // These seven names are the ones kQuery, kCreation, kUpdate and kDeletion refer to. Each
    // Clauses entry must name one that is imported here.
    import_frame_collaborators(
        m, {"ALREADY_EXISTS_OR_INVALID_DATA", "CONSTRAINT_OR_DATA_ERROR",
            "INVALID_DATA_FORMAT_DELETION", "INVALID_DATA_FORMAT_QUERY",
            "INVALID_DELETION_PARAMETERS", "INVALID_QUERY_PARAMETERS",
            "UPDATE_CONSTRAINT_OR_DATA_ERROR"});
    nb::object data_store =
        import_from("vemo_core.authentication.database", "SQLAlchemySQLDataStore");
    m.attr("SQLAlchemySQLDataStore") = data_store;
    nb::object base = import_from("vemo_core.authentication.plugin.repository.base_repository",
                                  "BaseRepository");
    m.attr("BaseRepository") = base;
    m.attr("ThirdPartyIntegrationAuth") = import_from(
        "vemo_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");
    nb::object db_model = import_from("vemo_core.authentication.plugin.repository.sqlalchemy.models",
                                      "DBThirdPartyIntegrationAuth");
    m.attr("DBThirdPartyIntegrationAuth") = db_model;

    // In the order of the operations' table.
    const Impl bodies[] = {has_integration,        get_integration,
                           get_selected_integration, get_latest_created_integration,
                           get_integrations,       create_integration,
                           update_integration,     delete_integration,
                           get_integrations_by_connector, delete_integrations};
    // The count is checked at compile time, but the pairing of bodies with operations is
    // positional only. Reordering either list without the other binds the wrong body.
    static_assert(std::size(bodies) == std::size(integration_repository::kOperations));
    // Appended to every operation's docstring after its text from the operations table.
    const char* const kFailures =
        "\n\nRaises:\n"
        "    ValueError: The database refused the data: malformed, or for a write a\n"
        "        broken constraint (an account already stored, an unknown client or user).\n"
        "    DatabaseConnectionException: Any other database failure.";

    // Annotations reads UUID, Optional and ThirdPartyIntegrationAuth from the module, so it must
    // come after they are bound above.
    const integration_repository::Annotations annotations(m);
    ClassBuilder cls("SqlAlchemyThirdPartyIntegrationRepository", m);
    // keep_session_registry stores the data store's session registry, which in_session uses
    // through self for every operation.
    cls.base(base)
        .doc("SQLAlchemy third-party integration repository.")
        .method(FunctionBuilder("__init__", keep_session_registry)
                    .doc("Keep the data store's session registry.")
                    .param("self")
                    .param("data_store").ann(data_store)
                    .returns(nb::none()));
    // The index walks bodies in step with kOperations.
    size_t i = 0;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    // .data(m) makes a.data() in each body return this module, where table() and record() find
    // their model classes.
    for (const auto& op : integration_repository::kOperations)
        cls.method(annotations.function(op, bodies[i++], kFailures).data(m));
    // Declared with connector defaulting to None, which matches base_query reading a[4] as
    // optional. Its return annotation is a Query of the table model.
    cls.method(FunctionBuilder("_get_integration_base_query", base_query)
                   .doc("The query of the user's rows, narrowed to the connector unless it is "
                        "None; not executed.")
                   .data(m)
                   .param("self")
                   .param("session").ann(session_t)
                   .param("client_id").ann(uuid)
                   .param("user_id").ann(uuid)
                   .param("connector").def(nb::none()).ann(optional_t[str_t])
                   .returns(query_t[db_model]));
    // The class is bound only after all operations are attached. base_repository marks them
    // abstract, so every one must be present here.
    m.attr("SqlAlchemyThirdPartyIntegrationRepository") = cls.build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.plugin.repository.sqlalchemy.repository", exec)
