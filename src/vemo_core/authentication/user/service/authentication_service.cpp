// vemo_core.authentication.user.service.authentication_service: the login.
//
// A user presents its client's API key, its identifier and its whole user
// key; on success an access token is issued. Collaborators are instance
// attributes, classes module attributes, both looked up at call time. The
// service catches and logs nothing.
#include "runtime/runtime.h"
#include "vemo_core/authentication/user/service/key_services.h"

namespace {

using namespace vemo::rt;
using namespace nb::literals;

// One message for every refusal, so a caller cannot tell which check failed.
constexpr const char* kIncorrect = "Identifier or password is incorrect.";

// __init__(self, create_token_service, user_service); the function's data is
// the module. The hash service is taken once, from the process-wide settings.
nb::object service_init(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    self.attr(VEMO_ID("user_service")) = a[2];
    self.attr(VEMO_ID("create_token_service")) = a[1];
    vemo::authentication::take_user_helper_and_hash_service(self, module);
    return nb::none();
}

[[noreturn]] void refuse(nb::handle module) {
    raise_object(module.attr(VEMO_ID("UnauthorizedException"))(kIncorrect));
}

// authenticate_user(self, api_key, identifier, secret); the function's data
// is the module.
nb::object authenticate_user(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::object presented =
        call_method(self.attr(VEMO_ID("user_helper")), VEMO_ID("to_user"), a[3]);
    nb::object user = call_method(self.attr(VEMO_ID("user_service")), VEMO_ID("get_user"), a[1],
                                  presented.attr(VEMO_ID("id")));
    if (user.is_none()) refuse(module);
    // The identifier inside the key counts for nothing: only the argument is
    // compared. The costly hash check comes last, once the user is known.
    if (user.attr(VEMO_ID("identifier")).not_equal(a[2])) refuse(module);
    nb::object verified = self.attr(VEMO_ID("hash_service"))
                              .attr(VEMO_ID("verify"))(
                                  "password"_a = presented.attr(VEMO_ID("secret")),
                                  "hashed_password"_a = user.attr(VEMO_ID("secret")));
    if (!truthy(verified)) refuse(module);
    return call_method(self.attr(VEMO_ID("create_token_service")), VEMO_ID("create_token"), user);
}

void exec(nb::handle m) {
    set_doc(m, "User authentication service.");
    m.attr("AuthenticationDbSettings") =
        import_from("vemo_core.authentication.config", "AuthenticationDbSettings");
    nb::object create_token = import_from(
        "vemo_core.authentication.token.service.create_token_service", "CreateTokenService");
    m.attr("CreateTokenService") = create_token;
    nb::object token_complete =
        import_from("vemo_core.authentication.token.repository.models", "TokenComplete");
    m.attr("TokenComplete") = token_complete;
    m.attr("UserHelper") = import_from("vemo_core.authentication.user.helper.helper", "UserHelper");
    nb::object get_user_service = import_from(
        "vemo_core.authentication.user.service.get_user_service", "GetUserService");
    m.attr("GetUserService") = get_user_service;
    m.attr("UnauthorizedException") =
        import_from("vemo_core.exception.base", "UnauthorizedException");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    m.attr("AuthenticateUserService") =
        ClassBuilder("AuthenticateUserService", m)
            .doc("Logs users in and issues their access tokens.\n\n"
                 "A user proves itself with its client's API key, its identifier and its\n"
                 "whole user key.")
            .method(FunctionBuilder("__init__", service_init)
                        .doc("Keep the collaborators and take the settings' hash service.\n\n"
                             "Args:\n"
                             "    create_token_service: Issues the access tokens.\n"
                             "    user_service: Finds the users of a client.")
                        .data(m)
                        .param("self")
                        .param("create_token_service").ann(create_token)
                        .param("user_service").ann(get_user_service))
            .method(FunctionBuilder("authenticate_user", authenticate_user)
                        .doc("Authenticate a user and issue an access token.\n\n"
                             "Args:\n"
                             "    api_key: The client's API key.\n"
                             "    identifier: The user's identifier.\n"
                             "    secret: The whole user key, as returned when the user was\n"
                             "        created.\n\n"
                             "Returns:\n"
                             "    The newly issued token.\n\n"
                             "Raises:\n"
                             "    UnauthorizedException: The user key does not parse, or the\n"
                             "        client has no such user, or the identifier or the secret\n"
                             "        does not match.\n"
                             "    InvalidClientException: The API key is not valid.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("identifier").ann(str_t)
                        .param("secret").ann(str_t)
                        .returns(token_complete))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.service.authentication_service", exec)
