// vemo_core.authentication.user.repository.sqlalchemy.repository: user rows
// on the shared data store.
//
// Every lookup is scoped to one client. Each operation runs in the session
// frame (the thread's own session, its own commit, errors mapped) and hands
// out `UserModel` records built from rows, never rows.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/session_frame.h"

namespace {

using namespace vemo::rt;
using vemo::authentication::equals;
using vemo::authentication::import_frame_collaborators;
using vemo::authentication::keep_session_registry;
using vemo::authentication::Clauses;
using vemo::authentication::in_session;
using vemo::authentication::Refusal;

// For lookups, Refusal::Data makes only a malformed-value refusal surface as ValueError, as
// get_user's doc states. Each constant name is paired with the word used in its message.
const Clauses kLookup{Refusal::Data, "INVALID_DATA_FORMAT_QUERY", "user",
                      "INVALID_QUERY_PARAMETERS", "user"};
// Creation also treats integrity refusals as the caller's fault, such as an identifier already
// stored or an unknown client, so those become ValueError too.
const Clauses kCreation{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR", "User creation",
                        "ALREADY_EXISTS_OR_INVALID_DATA", "User"};

// `column == value` as SQLAlchemy builds it (a clause, not a truth value).
// The first user of the client whose `column` equals `value`, as a record.
nb::object find_user(Args& a, nb::handle column_name, nb::handle value) {
    // The module is these functions' data (.data(m) in exec), so DBUser and UserModel are looked
    // up on it at every call. a[0] is self, handed to in_session with the module.
    nb::handle module = a.data();
    nb::handle client_id = a[1];
    return in_session(a[0], module, kLookup, [&](nb::handle session) -> nb::object {
        nb::object model = module.attr(VEMO_ID("DBUser"));
        // Both conditions go into one filter call, which SQLAlchemy joins with AND, so a user of
        // another client never matches. first() yields at most one row and applies no ordering
        // clause.
        nb::object row = session.attr(VEMO_ID("query"))(model)
                             .attr(VEMO_ID("filter"))(equals(model.attr(column_name), value),
                                                      equals(model.attr(VEMO_ID("client_id")),
                                                             client_id))
                             .attr(VEMO_ID("first"))();
        // No match is not an error: the lookup returns None, which matches the Optional[UserModel]
        // annotation.
        if (row.is_none()) return nb::none();
        // model_validate reads the row's attributes through UserModel's inherited
        // from_attributes=True, and it does so inside the session frame, so callers get a record,
        // never the row.
        return module.attr(VEMO_ID("UserModel")).attr(VEMO_ID("model_validate"))(row);
    });
}

// get_user(self, client_id, user_id)
nb::object get_user(Args& a) { return find_user(a, VEMO_ID("id"), a[2]); }

// get_user_by_identifier(self, client_id, identifier)
nb::object get_user_by_identifier(Args& a) { return find_user(a, VEMO_ID("identifier"), a[2]); }

// create_user(self, user): the row holds the record's values as they are; the
// table's defaults fill what the record leaves as None.
nb::object create_user(Args& a) {
    // a[1] is the UserModel to store. Its fields become keyword arguments for a new DBUser.
    nb::handle module = a.data();
    nb::handle user = a[1];
    return in_session(a[0], module, kCreation, [&](nb::handle session) -> nb::object {
        nb::dict columns;
        // Exactly these six fields are copied; any other attribute of the record is not stored.
        for (nb::handle name : {VEMO_ID("id"), VEMO_ID("identifier"), VEMO_ID("secret"),
                                VEMO_ID("secret_preview"), VEMO_ID("is_active"),
                                VEMO_ID("client_id")})
            columns[name] = user.attr(name);
        nb::object row = module.attr(VEMO_ID("DBUser"))(**columns);
        session.attr(VEMO_ID("add"))(row);
        // commit runs inside the frame, so a refused insert is mapped through kCreation. refresh
        // comes after it so that the row is reloaded with what the database stored, including
        // values it filled in.
        session.attr(VEMO_ID("commit"))();
        session.attr(VEMO_ID("refresh"))(row);
        // The returned record is built from the refreshed row, so it shows the stored values
        // rather than the input.
        return module.attr(VEMO_ID("UserModel")).attr(VEMO_ID("model_validate"))(row);
    });
}

// Every name the operations read at call time is set on m before the class is built, because they
// receive m itself as data: DBUser, UserModel and the message constants.
void exec(nb::handle m) {
    set_doc(m, "SQLAlchemy user repository.");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object optional_t = import_from("typing", "Optional");
    m.attr("UUID") = uuid;
    m.attr("Optional") = optional_t;
    // These four names are exactly the message constants that kLookup and kCreation name.
    import_frame_collaborators(
        m, {"ALREADY_EXISTS_OR_INVALID_DATA", "CONSTRAINT_OR_DATA_ERROR",
            "INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS"});
    nb::object data_store =
        import_from("vemo_core.authentication.database", "SQLAlchemySQLDataStore");
    m.attr("SQLAlchemySQLDataStore") = data_store;
    nb::object base = import_from("vemo_core.authentication.user.repository.base_repository",
                                  "BaseRepository");
    m.attr("BaseRepository") = base;
    nb::object user_model =
        import_from("vemo_core.authentication.user.repository.models", "UserModel");
    m.attr("UserModel") = user_model;
    m.attr("DBUser") =
        import_from("vemo_core.authentication.user.repository.sqlalchemy.models", "DBUser");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object optional_user = optional_t[user_model];
    // __init__ is the only method without .data(m); the other three override every abstract
    // operation of BaseRepository, so this class can be instantiated.
    m.attr("SqlAlchemyUserRepository") =
        ClassBuilder("SqlAlchemyUserRepository", m)
            .base(base)
            .doc("User repository.")
            .method(FunctionBuilder("__init__", keep_session_registry)
                        .doc("Keep the data store's session registry.")
                        .param("self")
                        .param("data_store").ann(data_store)
                        .returns(nb::none()))
            .method(FunctionBuilder("get_user", get_user)
                        .doc("Get the user with the id within the client.\n\n"
                             "Returns:\n"
                             "    The user, or None when the client has no user with that id.\n\n"
                             "Raises:\n"
                             "    ValueError: The database refused a value as malformed.\n"
                             "    DatabaseConnectionException: Any other database failure.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("user_id").ann(uuid)
                        .returns(optional_user))
            .method(FunctionBuilder("get_user_by_identifier", get_user_by_identifier)
                        .doc("Get the user with the identifier within the client.\n\n"
                             "Returns:\n"
                             "    The user, or None when the client has no user with that\n"
                             "    identifier.\n\n"
                             "Raises:\n"
                             "    ValueError: The database refused a value as malformed.\n"
                             "    DatabaseConnectionException: Any other database failure.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("identifier").ann(str_t)
                        .returns(optional_user))
            .method(FunctionBuilder("create_user", create_user)
                        .doc("Store a new user and return it as stored.\n\n"
                             "Raises:\n"
                             "    ValueError: The row breaks a constraint (an identifier already\n"
                             "        stored, an unknown client) or holds malformed data.\n"
                             "    DatabaseConnectionException: Any other database failure.")
                        .data(m)
                        .param("self")
                        .param("user").ann(user_model)
                        .returns(user_model))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.repository.sqlalchemy.repository", exec)
