// vemo_core.authentication.user.service.get_user_service: finding a client's
// users, alone or together with their integrations.
//
// Collaborators are instance attributes and the result models module
// attributes, all looked up at call time, so hosts can subclass and patch.
// The service catches and logs nothing.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/collaborators.h"

namespace {

using namespace vemo::rt;

// self.client_aware_service.get_client_by_api_key(api_key).id
nb::object client_id_of(nb::handle self, nb::handle api_key) {
    // The client service is read from the instance on every call, so replacing the attribute takes
    // effect at once. Nothing here catches errors, so whatever that service raises for a bad API
    // key passes straight to the caller before any repository is touched.
    nb::object client = call_method(self.attr(VEMO_ID("client_aware_service")),
                                    VEMO_ID("get_client_by_api_key"), api_key);
    // Only the client's id is kept; the rest of the client object is dropped, and every later
    // lookup is scoped by this id alone.
    return client.attr(VEMO_ID("id"));
}

// get_user(self, api_key, user_id): the client's user with that id, or None.
nb::object get_user(Args& a) {
    // The API key is turned into a client id first, then the lookup goes through self's own
    // get_user_by_client_id by method lookup. A subclass that overrides that method therefore also
    // changes get_user and the user step of get_user_complete. The repository's answer, None
    // included, comes back unchanged.
    return call_method(a[0], VEMO_ID("get_user_by_client_id"), client_id_of(a[0], a[1]), a[2]);
}

// get_user_by_client_id(self, client_id, user_id): no key check, the caller
// vouches for the client id.
nb::object get_user_by_client_id(Args& a) {
    // The repository gets the client id and the user id in that order. No API key is checked and
    // no client is resolved here, so the only scoping is the client id the caller hands in.
    return call_method(a[0].attr(VEMO_ID("user_repository")), VEMO_ID("get_user"), a[1], a[2]);
}

// get_user_by_identifier(self, api_key, identifier)
nb::object get_user_by_identifier(Args& a) {
    nb::handle self = a[0];
    // Unlike get_user, this path calls the repository directly rather than a method of self, so
    // overriding get_user_by_client_id does not affect lookups by identifier.
    nb::object client_id = client_id_of(self, a[1]);
    return call_method(self.attr(VEMO_ID("user_repository")), VEMO_ID("get_user_by_identifier"),
                       client_id, a[2]);
}

// get_user_complete(self, api_key, user_id); the function's data is the module.
nb::object get_user_complete(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::handle user_id = a[2];
    // The id comes from get_client_id_by_api_key, not from client_id_of and its
    // get_client_by_api_key. A subclass or double of the client service has to provide both
    // methods for this class to work in full.
    nb::object client_id = call_method(self.attr(VEMO_ID("client_aware_service")),
                                       VEMO_ID("get_client_id_by_api_key"), a[1]);
    // The user is fetched through self's method, so an override of get_user_by_client_id applies
    // here as well.
    nb::object user = call_method(self, VEMO_ID("get_user_by_client_id"), client_id, user_id);
    // Like the plain lookups: a user the client does not have is None, and
    // there are no integrations worth listing for it.
    if (user.is_none()) return user;

    // Integrations are listed by the client id proved by the key and by the caller's user_id
    // argument, not by the id of the user just found. The two are the same value only when the
    // repository matched by that id.
    nb::object integrations = call_method(self.attr(VEMO_ID("third_party_integration_service")),
                                          VEMO_ID("get_integrations"), client_id, user_id);
    // Only the public fields of each integration go out: the model is the
    // basic one, without the encrypted credentials and scopes.
    nb::object validate =
        module.attr(VEMO_ID("ThirdPartyIntegrationAuthBasic")).attr(VEMO_ID("model_validate"));
    // Each item is validated in order, and the list keeps the service's order. No integrations
    // gives an empty list. An item that model_validate rejects raises out of the loop, so the call
    // returns nothing partial.
    nb::list basics;
    for (nb::handle item : integrations) basics.append(validate(item));

    nb::dict fields;
    // The result is copied field by field, so any field of the user not named here never reaches
    // UserComplete. The stored secret hash is one such field.
    fields[VEMO_ID("id")] = user.attr(VEMO_ID("id"));
    // The client id is the one the API key proved, not the stored one.
    fields[VEMO_ID("client_id")] = client_id;
    fields[VEMO_ID("secret_preview")] = user.attr(VEMO_ID("secret_preview"));
    fields[VEMO_ID("identifier")] = user.attr(VEMO_ID("identifier"));
    fields[VEMO_ID("is_active")] = user.attr(VEMO_ID("is_active"));
    fields[VEMO_ID("integrations")] = basics;
    // UserComplete is read from the module at call time, so patching the module attribute changes
    // the class this returns. Its fields are passed as keyword arguments.
    return module.attr(VEMO_ID("UserComplete"))(**fields);
}

// exec imports each collaborator class and stores it on the module before building the class.
// get_user_complete reads ThirdPartyIntegrationAuthBasic and UserComplete from there through its
// function data when it runs.
void exec(nb::handle m) {
    set_doc(m, "User lookup service.");
    // UUID serves both as the annotation of every id parameter and as a module attribute.
    nb::object uuid_t = import_from("uuid", "UUID");
    m.attr("UUID") = uuid_t;
    // This model is set only on the module and is never an annotation. get_user_complete looks it
    // up there by name, so removing or renaming this attribute breaks that method at call time.
    m.attr("ThirdPartyIntegrationAuthBasic") =
        import_from("vemo_core.authentication.plugin.repository.models",
                    "ThirdPartyIntegrationAuthBasic");
    nb::object integration_service =
        import_from("vemo_core.authentication.plugin.service.third_party_integration_service",
                    "ThirdPartyIntegrationService");
    m.attr("ThirdPartyIntegrationService") = integration_service;
    nb::object client_aware = import_from(
        "vemo_core.authentication.client.service.client_aware_service", "ClientAwareService");
    m.attr("ClientAwareService") = client_aware;
    nb::object repository = import_from(
        "vemo_core.authentication.user.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = repository;
    nb::object user_model =
        import_from("vemo_core.authentication.user.repository.models", "UserModel");
    m.attr("UserModel") = user_model;
    nb::object user_complete =
        import_from("vemo_core.authentication.user.repository.models", "UserComplete");
    m.attr("UserComplete") = user_complete;

    // The built-in str type is the annotation of every API key and identifier parameter.
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    // Only get_user_complete receives the module as its data, because it is the only method that
    // reads module attributes; the other three reach everything through self. The constructor's
    // parameters come from the name and class pairs in the order listed.
    m.attr("GetUserService") =
        ClassBuilder("GetUserService", m)
            .doc("Looks up the users of an API client.\n\n"
                 "Users are found by id or identifier within the client that an API key\n"
                 "names, or by id within a client id the caller already trusts, and can be\n"
                 "fetched together with their integrations. Lookups return None when the\n"
                 "client has no such user; every error of the collaborators passes through.")
            .method(vemo::authentication::collaborators_init(
                "Keep the collaborators.\n\n"
                "Args:\n"
                "    user_repository: Stores and finds users.\n"
                "    client_aware_service: Verifies API keys and resolves clients.\n"
                "    third_party_integration_service: Lists a user's integrations.",
                {{"user_repository", repository},
                 {"client_aware_service", client_aware},
                 {"third_party_integration_service", integration_service}}))
            .method(FunctionBuilder("get_user", get_user)
                        .doc("Return the client's user with the given id.\n\n"
                             "Args:\n"
                             "    api_key: The client's API key.\n"
                             "    user_id: Id of the user.\n\n"
                             "Returns:\n"
                             "    The user (its secret is the stored hash), or None.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The API key is not valid.")
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("user_id").ann(uuid_t)
                        .returns(user_model))
            .method(FunctionBuilder("get_user_by_client_id", get_user_by_client_id)
                        .doc("Return the user with the given id among a client's users.\n\n"
                             "The client id is trusted as given: no API key is checked.\n\n"
                             "Args:\n"
                             "    client_id: Id of the client.\n"
                             "    user_id: Id of the user.\n\n"
                             "Returns:\n"
                             "    The user (its secret is the stored hash), or None.")
                        .param("self")
                        .param("client_id").ann(uuid_t)
                        .param("user_id").ann(uuid_t)
                        .returns(user_model))
            .method(FunctionBuilder("get_user_by_identifier", get_user_by_identifier)
                        .doc("Return the client's user with the given identifier.\n\n"
                             "Args:\n"
                             "    api_key: The client's API key.\n"
                             "    identifier: The user's identifier, compared exactly.\n\n"
                             "Returns:\n"
                             "    The user (its secret is the stored hash), or None.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The API key is not valid.")
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("identifier").ann(str_t)
                        .returns(user_model))
            .method(FunctionBuilder("get_user_complete", get_user_complete)
                        .doc("Return the client's user with its integrations.\n\n"
                             "Only the public fields of each integration are included, never\n"
                             "its credentials, and the user's hash is not part of the result.\n\n"
                             "Args:\n"
                             "    api_key: The client's API key.\n"
                             "    user_id: Id of the user.\n\n"
                             "Returns:\n"
                             "    The user with all of its integrations within the client, or\n"
                             "    None when the client has no such user.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The API key is not valid.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("user_id").ann(uuid_t)
                        .returns(user_complete))
            .build();
}

}  // namespace

// The module is created under this dotted name, and exec runs on it to fill it in.
VEMO_MODULE("vemo_core.authentication.user.service.get_user_service", exec)
