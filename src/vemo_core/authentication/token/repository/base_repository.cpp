// vemo_core.authentication.token.repository.base_repository: the contract of
// the store that keeps every token's row. The token services hold it as
// their `token_repository`; a host's own subclass works wherever the library
// takes one.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// The contract's operations have no behaviour of their own.
nb::object nothing(Args&) { return nb::none(); }

FunctionBuilder by_ids(const char* name, const char* doc, nb::handle uuid, nb::handle result) {
    return FunctionBuilder(name, nothing)
        .doc(doc)
        .param("self")
        .param("client_id").ann(uuid)
        .param("user_id").ann(uuid)
        .param("token_id").ann(uuid)
        .returns(result);
}

FunctionBuilder by_token(const char* name, const char* doc, nb::handle token, nb::handle result) {
    return FunctionBuilder(name, nothing).doc(doc).param("self").param("token").ann(token).returns(
        result);
}

void exec(nb::handle m) {
    set_doc(m, "Token repository interface.");
    nb::object abc = import("abc");
    nb::object abc_base = abc.attr("ABC");
    m.attr("ABC") = abc_base;
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    nb::object uuid = import_from("uuid", "UUID");
    m.attr("UUID") = uuid;
    nb::object token = import_from("vemo_core.authentication.token.repository.models", "Token");
    m.attr("Token") = token;

    nb::handle bool_t = (PyObject*)&PyBool_Type;

    m.attr("BaseRepository") =
        ClassBuilder("BaseRepository", m)
            .base(abc_base)
            .doc("Base repository interface.")
            .method(by_ids("get_token",
                           "Get a token by its ids.\n\n"
                           "Args:\n"
                           "    client_id: Id of the client.\n"
                           "    user_id: Id of the user.\n"
                           "    token_id: Id of the token.\n\n"
                           "Returns:\n"
                           "    Token | None: The token, or None when no row matches all three ids.\n\n"
                           "Raises:\n"
                           "    ValueError: If the data format is invalid.\n"
                           "    DatabaseConnectionException: On any other error while getting "
                           "the token.",
                           uuid, optional(token)),
                    true)
            .method(by_token("create_token",
                             "Store a new token.\n\n"
                             "Args:\n"
                             "    token: The token to store; it is stored as not revoked.\n\n"
                             "Raises:\n"
                             "    ValueError: If the token already exists or a constraint is "
                             "violated.\n"
                             "    DatabaseConnectionException: On any other error.",
                             token, nb::none()),
                    true)
            .method(by_ids("revoke_token",
                           "Mark a token revoked.\n\n"
                           "Args:\n"
                           "    client_id: Id of the client.\n"
                           "    user_id: Id of the user.\n"
                           "    token_id: Id of the token.\n\n"
                           "Returns:\n"
                           "    bool: True if the token was found and revoked, False otherwise.\n\n"
                           "Raises:\n"
                           "    ValueError: If the data format is invalid.\n"
                           "    DatabaseConnectionException: On any other error.",
                           uuid, bool_t),
                    true)
            .method(by_token("update_token",
                             "Move a token's expiry.\n\n"
                             "Writes the token's expires_at to the row with the same three ids,\n"
                             "only while that row is not revoked: an update never brings a\n"
                             "revoked token back.\n\n"
                             "Args:\n"
                             "    token: The token with its new expiry.\n\n"
                             "Returns:\n"
                             "    bool: True if the token was updated, False otherwise (no row, or\n"
                             "    a revoked one).\n\n"
                             "Raises:\n"
                             "    ValueError: On a constraint violation or invalid data.\n"
                             "    DatabaseConnectionException: On any other error.",
                             token, bool_t),
                    true)
            .build();

    set_all(m, {"BaseRepository"});
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.token.repository.base_repository", exec)
