// vemo_core.authentication.user.service.create_user_service: an API client
// creates its users here and receives each user's key exactly once.
//
// Only the Argon2 hash of a user's secret and a short preview are stored;
// the plain secret leaves the call only inside the returned user key.
// Collaborators are instance attributes, classes module attributes, both
// looked up at call time. The service catches and logs nothing.
#include "runtime/runtime.h"
#include "vemo_core/authentication/user/service/key_services.h"

namespace {

using namespace vemo::rt;

// __init__(self, user_repository, client_aware_service); the function's data
// is the module. The hash service is taken once, from the process-wide
// settings.
nb::object service_init(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    self.attr(VEMO_ID("client_aware_service")) = a[2];
    self.attr(VEMO_ID("user_repository")) = a[1];
    vemo::authentication::take_user_helper_and_hash_service(self, module);
    return nb::none();
}

// "sk-user-" + "..." + the secret's last USER_SECRET_PREVIEW_LENGTH characters,
// sliced as `secret[-length:]` would.
nb::object secret_preview(nb::handle module, nb::handle self, nb::handle secret) {
    nb::object prefix = module.attr(VEMO_ID("UserHelper")).attr(VEMO_ID("SECRET_PREFIX"));
    nb::object length = self.attr(VEMO_ID("USER_SECRET_PREVIEW_LENGTH"));
    nb::object tail = secret[nb::slice(-length, nb::none(), nb::none())];
    return prefix + nb::str("...") + tail;
}

// create_user(self, api_key, identifier); the function's data is the module.
nb::object create_user(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::handle identifier = a[2];

    nb::object client_id = call_method(self.attr(VEMO_ID("client_aware_service")),
                                       VEMO_ID("get_client_id_by_api_key"), a[1]);
    nb::object repository = self.attr(VEMO_ID("user_repository"));
    nb::object existing =
        call_method(repository, VEMO_ID("get_user_by_identifier"), client_id, identifier);
    if (truthy(existing))
        raise_object(module.attr(VEMO_ID("UserAlreadyExistsException"))("User already exists."));

    nb::object helper = self.attr(VEMO_ID("user_helper"));
    nb::object secret = call_method(helper, VEMO_ID("generate_secret"));
    nb::object preview = secret_preview(module, self, secret);

    nb::dict fields;
    fields[VEMO_ID("id")] = module.attr(VEMO_ID("uuid4"))();
    fields[VEMO_ID("identifier")] = identifier;
    fields[VEMO_ID("secret")] =
        call_method(self.attr(VEMO_ID("hash_service")), VEMO_ID("hash"), secret);
    fields[VEMO_ID("secret_preview")] = preview;
    fields[VEMO_ID("is_active")] = nb::bool_(true);
    fields[VEMO_ID("client_id")] = client_id;
    nb::object user = module.attr(VEMO_ID("UserModel"))(**fields);

    nb::object stored = call_method(repository, VEMO_ID("create_user"), user);

    // The key is built only once the row is stored, from the plain secret.
    user.attr(VEMO_ID("secret")) = secret;
    stored.attr(VEMO_ID("secret")) = call_method(helper, VEMO_ID("build_api_key"), user);
    return stored;
}

void exec(nb::handle m) {
    set_doc(m, "User creation service.");
    m.attr("uuid4") = import_from("uuid", "uuid4");
    m.attr("AuthenticationDbSettings") =
        import_from("vemo_core.authentication.config", "AuthenticationDbSettings");
    nb::object client_aware = import_from(
        "vemo_core.authentication.client.service.client_aware_service", "ClientAwareService");
    m.attr("ClientAwareService") = client_aware;
    m.attr("UserHelper") = import_from("vemo_core.authentication.user.helper.helper", "UserHelper");
    nb::object repository = import_from(
        "vemo_core.authentication.user.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = repository;
    nb::object user_model =
        import_from("vemo_core.authentication.user.repository.models", "UserModel");
    m.attr("UserModel") = user_model;
    m.attr("UserAlreadyExistsException") =
        import_from("vemo_core.exception.base", "UserAlreadyExistsException");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    m.attr("CreateUserService") =
        ClassBuilder("CreateUserService", m)
            .doc("Creates the users of an API client.\n\n"
                 "The store keeps the Argon2 hash of each user's secret and a short preview;\n"
                 "the full user key is handed to the caller once, when the user is created.")
            .attr("USER_SECRET_PREVIEW_LENGTH", nb::int_(8))
            .method(FunctionBuilder("__init__", service_init)
                        .doc("Keep the collaborators and take the settings' hash service.\n\n"
                             "Args:\n"
                             "    user_repository: Stores and finds users.\n"
                             "    client_aware_service: Verifies API keys and resolves clients.")
                        .data(m)
                        .param("self")
                        .param("user_repository").ann(repository)
                        .param("client_aware_service").ann(client_aware))
            .method(FunctionBuilder("create_user", create_user)
                        .doc("Create a user of the client that owns the API key.\n\n"
                             "Args:\n"
                             "    api_key: The client's API key.\n"
                             "    identifier: The new user's identifier, stored exactly as\n"
                             "        given.\n\n"
                             "Returns:\n"
                             "    The stored user, whose secret holds the full user key. This is\n"
                             "    the only time the key is available.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The API key is not valid.\n"
                             "    UserAlreadyExistsException: The client already has a user with\n"
                             "        this identifier.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("identifier").ann(str_t)
                        .returns(user_model))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.service.create_user_service", exec)
