// vemo_core.authentication.token.repository.sqlalchemy.repository: token
// rows on the shared data store.
//
// Every operation addresses a row by all three ids (client, user, token), so
// a token id given with another client's or user's id matches nothing. Each
// runs in the session frame (own session, own commit, errors mapped) and
// hands out `Token` records, never rows.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/session_frame.h"
#include "vemo_core/authentication/token/repository/operations.h"

namespace {

using namespace vemo::rt;
using vemo::authentication::equals;
using vemo::authentication::import_frame_collaborators;
using vemo::authentication::keep_session_registry;
using vemo::authentication::Clauses;
using vemo::authentication::in_session;
using vemo::authentication::Refusal;
using vemo::authentication::token_repository::Op;
using vemo::authentication::token_repository::operation;

// `column == value` as SQLAlchemy builds it (a clause, not a truth value).
// session.query(model).filter(a, b, c).first(): one row or None.
nb::object first_row(nb::handle session, nb::handle model, nb::handle a, nb::handle b,
                     nb::handle c) {
    // filter with three clauses requires all of them to hold. first() yields the first matching
    // row, or None when nothing matches.
    return session.attr(VEMO_ID("query"))(model)
        .attr(VEMO_ID("filter"))(a, b, c)
        .attr(VEMO_ID("first"))();
}

// get_token(self, client_id, user_id, token_id); the function's data is the module.
nb::object get_token(Args& a) {
    // The module is the function's data, attached by operation through .data(module). a[0] is self
    // and a[1] to a[3] are client_id, user_id and token_id.
    nb::handle module = a.data();
    // The code names here are among those exec imports through import_frame_collaborators; each
    // operation passes its own set to the session frame.
    const Clauses clauses{Refusal::Data, "INVALID_DATA_FORMAT_QUERY", "token",
                          "INVALID_QUERY_PARAMETERS", "token"};
    return in_session(a[0], module, clauses, [&](nb::handle session) -> nb::object {
        // DBToken is looked up on the module on each call rather than captured once.
        nb::object model = module.attr(VEMO_ID("DBToken"));
        nb::object row = first_row(session, model, equals(model.attr(VEMO_ID("client_id")), a[1]),
                                   equals(model.attr(VEMO_ID("user_id")), a[2]),
                                   equals(model.attr(VEMO_ID("id")), a[3]));
        // Revoked or expired rows still come back as records. Only the absence of a match yields
        // None.
        if (row.is_none()) return nb::none();
        // Hands out a Token built from the row's attributes, so the caller never holds the row
        // itself.
        return module.attr(VEMO_ID("Token")).attr(VEMO_ID("model_validate"))(row);
    });
}

// create_token(self, token): the row is always stored as not revoked.
nb::object create_token(Args& a) {
    nb::handle module = a.data();
    nb::handle token = a[1];
    const Clauses clauses{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR", "Token creation",
                          "ALREADY_EXISTS_OR_INVALID_DATA", "Token"};
    return in_session(a[0], module, clauses, [&](nb::handle session) -> nb::object {
        // The columns are listed one by one. is_revoked is forced to False whatever the incoming
        // token says.
        nb::dict columns;
        columns[VEMO_ID("id")] = token.attr(VEMO_ID("id"));
        columns[VEMO_ID("client_id")] = token.attr(VEMO_ID("client_id"));
        columns[VEMO_ID("user_id")] = token.attr(VEMO_ID("user_id"));
        columns[VEMO_ID("is_revoked")] = nb::bool_(false);
        columns[VEMO_ID("expires_at")] = token.attr(VEMO_ID("expires_at"));
        // The dict is expanded as keyword arguments to the DBToken constructor.
        nb::object row = module.attr(VEMO_ID("DBToken"))(**columns);
        session.attr(VEMO_ID("add"))(row);
        // After the commit, refresh reloads the row from the database. Nothing from it is returned
        // to the caller.
        session.attr(VEMO_ID("commit"))();
        session.attr(VEMO_ID("refresh"))(row);
        return nb::none();
    });
}

// revoke_token(self, client_id, user_id, token_id) -> bool
nb::object revoke_token(Args& a) {
    nb::handle module = a.data();
    const Clauses clauses{Refusal::Data, "INVALID_DATA_FORMAT_QUERY", "token revocation",
                          "INVALID_REVOCATION_PARAMETERS", "token"};
    return in_session(a[0], module, clauses, [&](nb::handle session) -> nb::object {
        nb::object model = module.attr(VEMO_ID("DBToken"));
        // The clauses come in a different order than in get_token, but all three must hold, so
        // both calls match the same row.
        nb::object row = first_row(session, model, equals(model.attr(VEMO_ID("client_id")), a[1]),
                                   equals(model.attr(VEMO_ID("id")), a[3]),
                                   equals(model.attr(VEMO_ID("user_id")), a[2]));
        if (row.is_none()) return nb::bool_(false);
        // The change is made on the loaded row and written by the commit. Revoking an already
        // revoked token still finds the row and returns True.
        row.attr(VEMO_ID("is_revoked")) = nb::bool_(true);
        session.attr(VEMO_ID("commit"))();
        return nb::bool_(true);
    });
}

// update_token(self, token) -> bool. Only the expiry is written, and only on
// a row that is not revoked: a renewal that read the token before a
// concurrent revocation must not undo it.
nb::object update_token(Args& a) {
    nb::handle module = a.data();
    nb::handle token = a[1];
    const Clauses clauses{Refusal::IntegrityOrData, "CONSTRAINT_OR_DATA_ERROR", "Token update",
                          "UPDATE_CONSTRAINT_OR_DATA_ERROR", "Token"};
    return in_session(a[0], module, clauses, [&](nb::handle session) -> nb::object {
        nb::object model = module.attr(VEMO_ID("DBToken"));
        nb::dict values;
        values[VEMO_ID("expires_at")] = token.attr(VEMO_ID("expires_at"));
        // Query.update issues one UPDATE over the matching rows without loading them and returns
        // how many matched. The is_revoked == False clause is what keeps a revoked row untouched.
        nb::object matched = session.attr(VEMO_ID("query"))(model)
                                 .attr(VEMO_ID("filter"))(
                                     equals(model.attr(VEMO_ID("id")), token.attr(VEMO_ID("id"))),
                                     equals(model.attr(VEMO_ID("client_id")),
                                            token.attr(VEMO_ID("client_id"))),
                                     equals(model.attr(VEMO_ID("user_id")),
                                            token.attr(VEMO_ID("user_id"))),
                                     equals(model.attr(VEMO_ID("is_revoked")), Py_False))
                                 .attr(VEMO_ID("update"))(values);
        session.attr(VEMO_ID("commit"))();
        // The count is compared with 0 in Python. For example, 1 matched row gives True, while 0
        // rows (absent or revoked) gives False.
        return nb::bool_(PyObject_RichCompareBool(matched.ptr(), nb::int_(0).ptr(), Py_GT) == 1);
    });
}

void exec(nb::handle m) {
    set_doc(m, "SQLAlchemy token repository.");
    m.attr("UUID") = import_from("uuid", "UUID");
    // Brings in the error code names that the Clauses values above refer to.
    import_frame_collaborators(
        m, {"ALREADY_EXISTS_OR_INVALID_DATA", "CONSTRAINT_OR_DATA_ERROR",
            "INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS",
            "INVALID_REVOCATION_PARAMETERS", "UPDATE_CONSTRAINT_OR_DATA_ERROR"});
    nb::object data_store =
        import_from("vemo_core.authentication.database", "SQLAlchemySQLDataStore");
    m.attr("SQLAlchemySQLDataStore") = data_store;
    nb::object base = import_from("vemo_core.authentication.token.repository.base_repository",
                                  "BaseRepository");
    m.attr("BaseRepository") = base;
    m.attr("Token") = import_from("vemo_core.authentication.token.repository.models", "Token");
    m.attr("DBToken") =
        import_from("vemo_core.authentication.token.repository.sqlalchemy.models", "DBToken");


    // These methods carry no abstract flag, so they take the place of BaseRepository's abstract
    // operations. operation gives them the same signatures and docs as the contract.
    m.attr("SqlAlchemyTokenRepository") =
        ClassBuilder("SqlAlchemyTokenRepository", m)
            .base(base)
            .doc("SQLAlchemy token repository.")
            .method(FunctionBuilder("__init__", keep_session_registry)
                        .doc("Keep the data store's session registry.\n\n"
                             "Args:\n"
                             "    data_store: The data store whose `db` registry gives each "
                             "thread its session.")
                        .param("self")
                        .param("data_store").ann(data_store))
            .method(operation(Op::GetToken, get_token, m))
            .method(operation(Op::CreateToken, create_token, m))
            .method(operation(Op::RevokeToken, revoke_token, m))
            .method(operation(Op::UpdateToken, update_token, m))
            .build();

    // __all__ exports only the repository class.
    set_all(m, {"SqlAlchemyTokenRepository"});
}

}  // namespace

// Registers exec under the dotted module name.
VEMO_MODULE("vemo_core.authentication.token.repository.sqlalchemy.repository", exec)
