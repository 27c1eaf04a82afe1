// The four operations of the token repository, with their parameters, results
// and contract: one table for the interface (base_repository) and its
// SQLAlchemy implementation, so the two cannot drift apart.
#pragma once

#include "runtime/runtime.h"

namespace vemo::authentication::token_repository {

// Selects which of the four signatures operation builds. UpdateToken has no case body of its own
// and is built after the switch.
enum class Op { GetToken, CreateToken, RevokeToken, UpdateToken };

// The operation as a function with `impl` as its body; its data is `module`,
// whose `UUID` and `Token` attributes give the annotations.
inline rt::FunctionBuilder operation(Op op, rt::Impl impl, nb::handle module) {
    // These are read from the module on every call, so the module must already hold UUID and Token
    // attributes. Both callers' exec set them before building their classes.
    nb::object uuid = module.attr("UUID");
    nb::object token = module.attr("Token");
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    // The lambdas capture locals by reference and are called only inside this function. Parameters
    // come in the order self, client_id, user_id, token_id, which the implementations read as a[0]
    // to a[3].
    auto by_ids = [&](const char* name, const char* doc, nb::handle result) {
        return rt::FunctionBuilder(name, impl)
            .doc(doc)
            .data(module)
            .param("self")
            .param("client_id").ann(uuid)
            .param("user_id").ann(uuid)
            .param("token_id").ann(uuid)
            .returns(result);
    };
    // Create and update take one whole Token record, so an implementation reads the record as
    // a[1].
    auto by_token = [&](const char* name, const char* doc, nb::handle result) {
        return rt::FunctionBuilder(name, impl)
            .doc(doc)
            .data(module)
            .param("self")
            .param("token").ann(token)
            .returns(result);
    };
    // Every case returns. UpdateToken breaks out, so the final return also serves any value
    // outside the enum and the function never ends without a result.
    switch (op) {
        case Op::GetToken:
            return by_ids("get_token",
                          "Get a token by its ids.\n\n"
                          "Args:\n"
                          "    client_id: Id of the client.\n"
                          "    user_id: Id of the user.\n"
                          "    token_id: Id of the token.\n\n"
                          "Returns:\n"
                          "    Token | None: The stored token (revoked or expired alike), or None\n"
                          "    when no row matches all three ids.\n\n"
                          "Raises:\n"
                          "    ValueError: If the data format is invalid.\n"
                          "    DatabaseConnectionException: On any other error while getting "
                          "the token.",
                          rt::optional(token));
        // Annotated as returning None. The implementations return None after storing.
        case Op::CreateToken:
            return by_token("create_token",
                            "Store a new token.\n\n"
                            "Args:\n"
                            "    token: The token to store; it is stored as not revoked.\n\n"
                            "Raises:\n"
                            "    ValueError: If the token already exists or a constraint is "
                            "violated.\n"
                            "    DatabaseConnectionException: On any other error.",
                            nb::none());
        case Op::RevokeToken:
            return by_ids("revoke_token",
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
                          bool_t);
        case Op::UpdateToken:
            break;
    }
    // Update takes only the record. Its three ids locate the row and its expires_at is the value
    // written.
    return by_token("update_token",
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
                    bool_t);
}

}  // namespace vemo::authentication::token_repository
