// vemo_core.authentication.client.repository.sqlalchemy.repository: clients
// stored in the `clients` table. Each operation runs in the repository
// session frame: the thread's session for the whole call, closed on the way
// out, with database failures logged and turned into ValueError (a value or
// constraint the database refused) or DatabaseConnectionException.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/session_frame.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using vemo::authentication::equals;
using vemo::authentication::import_frame_collaborators;
using vemo::authentication::keep_session_registry;
using namespace nb::literals;
using authentication::Clauses;
using authentication::Refusal;

// Create refuses on integrity or data errors, such as a duplicate name or secret. The quoted names
// are message constants that exec imports onto this module, each paired with the entity word used
// in the message.
const Clauses kCreate{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR", "Client creation",
                      "ALREADY_EXISTS_OR_INVALID_DATA", "Client"};
// Lookup by id counts only data errors as refusals, such as an id the database cannot read.
const Clauses kGetById{Refusal::Data, "INVALID_DATA_FORMAT_QUERY", "client",
                       "INVALID_QUERY_PARAMETERS", "client"};
// No refusal clauses: get_client_list documents only DatabaseConnectionException.
const Clauses kList{};
// Like kCreate, but flagged to pass a ValueError through; update_client raises its own ValueError
// for a missing row.
const Clauses kUpdate{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR", "Client update",
                      "UPDATE_CONSTRAINT_OR_DATA_ERROR", "Client", /*pass_value_error=*/true};

// ClientModel.model_validate(row): the model reads the row's attributes.
nb::object to_model(nb::handle module, nb::handle row) {
    // This works on an ORM row because ClientBasic sets from_attributes, which ClientModel
    // inherits; the row's secret is copied into the model too.
    return call_method(module.attr(VEMO_ID("ClientModel")), VEMO_ID("model_validate"), row);
}

// a[0] is self and a[1] the ClientBasic. a.data() is this module, bound by .data(m) in exec, and
// it supplies DBClient, ClientModel and the messages.
nb::object create_client(Args& a) {
    nb::handle self = a[0], client = a[1], module = a.data();
    return authentication::in_session(self, module, kCreate, [&](nb::handle session) {
        // is_active is always true on creation because ClientBasic has no such field; created_at
        // is left out so the column default stamps it.
        nb::object row = module.attr(VEMO_ID("DBClient"))(
            "id"_a = client.attr(VEMO_ID("id")), "name"_a = client.attr(VEMO_ID("name")),
            "secret"_a = client.attr(VEMO_ID("secret")), "is_active"_a = true,
            "can_get_integrations"_a = client.attr(VEMO_ID("can_get_integrations")));
        call_method(session, VEMO_ID("add"), row);
        // The commit is where a duplicate name, secret or id is refused, and in_session turns that
        // refusal into a ValueError as kCreate directs.
        call_method(session, VEMO_ID("commit"));
        // Read back, so created_at and the other columns hold what was stored.
        call_method(session, VEMO_ID("refresh"), row);
        // Converted while the session is still open, so the refreshed attributes are read before
        // the frame closes it.
        return to_model(module, row);
    });
}

nb::object get_client_by_id(Args& a) {
    nb::handle self = a[0], client_id = a[1], module = a.data();
    return authentication::in_session(self, module, kGetById, [&](nb::handle session) {
        nb::object db_client = module.attr(VEMO_ID("DBClient"));
        // filter with two conditions joins them with AND, so the id must match and the row must be
        // active.
        nb::object query = call_method(session, VEMO_ID("query"), db_client);
        // The boolean column itself is the condition: false or NULL is not found.
        nb::object row = call_method(
            call_method(query, VEMO_ID("filter"), equals(db_client.attr(VEMO_ID("id")), client_id),
                        db_client.attr(VEMO_ID("is_active"))),
            VEMO_ID("first"));
        // Wrapped in nb::object so both branches of the lambda return the same type; None is the
        // documented no-match result.
        if (row.is_none()) return nb::object(nb::none());
        return to_model(module, row);
    });
}

nb::object get_client_list(Args& a) {
    nb::handle self = a[0], module = a.data();
    return authentication::in_session(self, module, kList, [&](nb::handle session) {
        nb::object db_client = module.attr(VEMO_ID("DBClient"));
        nb::object query = call_method(session, VEMO_ID("query"), db_client);
        // Inactive clients are left out; an empty table or no active client gives an empty list,
        // never None.
        nb::object rows = call_method(
            call_method(query, VEMO_ID("filter"), db_client.attr(VEMO_ID("is_active"))),
            VEMO_ID("all"));
        nb::list models;
        // Each row becomes a ClientModel inside the session, before the frame closes it.
        for (nb::handle row : rows) models.append(to_model(module, row));
        return nb::object(models);
    });
}

// a[1] is a full ClientModel and its is_active is written, so passing False deactivates the
// client, after which the by-id and list reads no longer return it.
nb::object update_client(Args& a) {
    nb::handle self = a[0], client = a[1], module = a.data();
    return authentication::in_session(self, module, kUpdate, [&](nb::handle session) {
        nb::object db_client = module.attr(VEMO_ID("DBClient"));
        nb::object query = call_method(session, VEMO_ID("query"), db_client);
        // By id alone: an inactive client is found and updated too.
        nb::object row = call_method(
            call_method(query, VEMO_ID("filter"),
                        equals(db_client.attr(VEMO_ID("id")), client.attr(VEMO_ID("id")))),
            VEMO_ID("first"));
        // No row has that id, active or not: raise a ValueError whose message is ENTITY_NOT_FOUND
        // formatted with entity Client.
        if (row.is_none()) {
            nb::object message = module.attr(VEMO_ID("ENTITY_NOT_FOUND"))
                                     .attr(VEMO_ID("format"))("entity"_a = "Client");
            // PyObject_CallOneArg returns a new reference, or null with an exception set. steal
            // takes ownership, and on null the pending error is rethrown instead of raising a null
            // object.
            nb::object error = nb::steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
            if (!error) throw nb::python_error();
            raise_object(error);
        }
        // The id only selects the row; the secret and created_at stay as stored.
        row.attr(VEMO_ID("name")) = client.attr(VEMO_ID("name"));
        row.attr(VEMO_ID("is_active")) = client.attr(VEMO_ID("is_active"));
        row.attr(VEMO_ID("can_get_integrations")) = client.attr(VEMO_ID("can_get_integrations"));
        // Only the three assigned columns change; the refresh then reloads the row so the returned
        // model shows what the database holds.
        call_method(session, VEMO_ID("commit"));
        call_method(session, VEMO_ID("refresh"), row);
        return to_model(module, row);
    });
}

// Binds the collaborators onto the module before building the class, because the methods look them
// up on the module at call time through a.data().
void exec(nb::handle m) {
    set_doc(m, "SQLAlchemy repository of API clients.");
    nb::object uuid = import("uuid").attr("UUID");
    m.attr("UUID") = uuid;
    const char* const models = "vemo_core.authentication.client.repository.models";
    nb::object base_repository =
        import_from("vemo_core.authentication.client.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = base_repository;
    nb::object client_basic = import_from(models, "ClientBasic");
    nb::object client_model = import_from(models, "ClientModel");
    m.attr("ClientBasic") = client_basic;
    m.attr("ClientModel") = client_model;
    m.attr("DBClient") =
        import_from("vemo_core.authentication.client.repository.sqlalchemy.models", "DBClient");
    // Imports onto the module the six message constants named by the Clauses above and by
    // update_client.
    import_frame_collaborators(
        m, {"ALREADY_EXISTS_OR_INVALID_DATA", "CONSTRAINT_OR_DATA_ERROR", "ENTITY_NOT_FOUND",
            "INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS",
            "UPDATE_CONSTRAINT_OR_DATA_ERROR"});
    nb::object data_store =
        import_from("vemo_core.authentication.database", "SQLAlchemySQLDataStore");
    m.attr("SQLAlchemySQLDataStore") = data_store;

    nb::object maybe_model = optional(client_model);
    // __init__ is keep_session_registry, which keeps the data store's session registry that
    // in_session later draws the session from. Every other method gets the module as its data.
    m.attr("SqlAlchemyClientRepository") =
        ClassBuilder("SqlAlchemyClientRepository", m)
            .base(base_repository)
            .doc("SQLAlchemy client repository.")
            .method(FunctionBuilder("__init__", keep_session_registry)
                        .doc("Initialize the repository.\n\n"
                             "Args:\n"
                             "    data_store: The data store whose session registry is used.")
                        .param("self")
                        .param("data_store").ann(data_store)
                        .returns(nb::none()))
            .method(FunctionBuilder("create_client", create_client)
                        .doc("Store a new, active client.\n\n"
                             "Args:\n"
                             "    client: The id, name, secret and flag of the new client.\n\n"
                             "Returns:\n"
                             "    The stored client, as read back.\n\n"
                             "Raises:\n"
                             "    ValueError: The client already exists or the data is invalid.\n"
                             "    DatabaseConnectionException: Anything else failed.")
                        .data(m)
                        .param("self")
                        .param("client").ann(client_basic)
                        .returns(client_model))
            .method(FunctionBuilder("get_client_by_id", get_client_by_id)
                        .doc("Get the active client with an id.\n\n"
                             "Args:\n"
                             "    client_id: The client's id.\n\n"
                             "Returns:\n"
                             "    The client, or None when no active client has that id.\n\n"
                             "Raises:\n"
                             "    ValueError: The id is of an invalid data format.\n"
                             "    DatabaseConnectionException: Anything else failed.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .returns(maybe_model))
            .method(FunctionBuilder("get_client_list", get_client_list)
                        .doc("Get every active client.\n\n"
                             "Raises:\n"
                             "    DatabaseConnectionException: The storage failed.")
                        .data(m)
                        .param("self")
                        .returns(nb::borrow((PyObject*)&PyList_Type)[client_model]))
            .method(FunctionBuilder("update_client", update_client)
                        .doc("Write the name, active flag and integration flag of a client.\n\n"
                             "Args:\n"
                             "    client: The client, selected by its id.\n\n"
                             "Returns:\n"
                             "    The updated client, as read back.\n\n"
                             "Raises:\n"
                             "    ValueError: The client is not found or the update was refused.\n"
                             "    DatabaseConnectionException: Anything else failed.")
                        .data(m)
                        .param("self")
                        .param("client").ann(client_model)
                        .returns(client_model))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.repository.sqlalchemy.repository", exec)
