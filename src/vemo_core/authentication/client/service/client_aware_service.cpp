// vemo_core.authentication.client.service.client_aware_service: how the other
// authentication services learn which API client is calling. Every lookup by
// API key verifies the key against the stored, active client first; nothing
// is cached between calls.
#include "runtime/runtime.h"
#include "vemo_core/authentication/client/service/service_common.h"

namespace {

using namespace vemo;
using namespace vemo::rt;

// a[1] is the repository, and the VerifyClientService built here shares it, so verification and
// the later reads use one storage. The three attributes set here are what every method below uses.
nb::object init(Args& a) {
    nb::handle self = a[0], repository = a[1];
    nb::handle module = a.data();
    self.attr(VEMO_ID("client_repository")) = repository;
    self.attr(VEMO_ID("verify_client_service")) =
        module.attr(VEMO_ID("VerifyClientService"))(repository);
    self.attr(VEMO_ID("client_helper")) = module.attr(VEMO_ID("ClientHelper"))();
    return nb::none();
}

// The message is read from self, so it is the class attribute ERROR_CLIENT_NOT_FOUND unless an
// instance or subclass overrides it; the exception class comes from this module.
[[noreturn]] void raise_not_found(Args& a, nb::handle self) {
    raise_object(a.data().attr(VEMO_ID("InvalidClientException"))(
        self.attr(VEMO_ID("ERROR_CLIENT_NOT_FOUND"))));
}

nb::object get_client_id_by_api_key(Args& a) {
    nb::handle self = a[0], api_key = a[1];
    // verify_api_key raises for a bad key, so to_client and the id read below run only for a key
    // that passed.
    call_method(self.attr(VEMO_ID("verify_client_service")), VEMO_ID("verify_api_key"), api_key);
    // Verified: the key parses, so the second parse only reads the id back.
    nb::object client = call_method(self.attr(VEMO_ID("client_helper")), VEMO_ID("to_client"), api_key);
    // Only the id of the parsed client is used; the rest of what to_client returns is discarded.
    return client.attr(VEMO_ID("id"));
}

nb::object get_client_by_api_key(Args& a) {
    nb::handle self = a[0];
    // Dispatches through self, so a subclass's get_client_id_by_api_key is used; the repository is
    // then read again by that id.
    nb::object client_id = call_method(self, VEMO_ID("get_client_id_by_api_key"), a[1]);
    nb::object client = call_method(self.attr(VEMO_ID("client_repository")),
                                    VEMO_ID("get_client_by_id"), client_id);
    // Only when the client stopped being active between the two reads.
    if (client.is_none()) raise_not_found(a, self);
    return client;
}

// Reads by id with no key check; the repository returns None for an unknown or inactive id, which
// becomes InvalidClientException.
nb::object get_client_by_id(Args& a) {
    nb::handle self = a[0];
    nb::object client = call_method(self.attr(VEMO_ID("client_repository")),
                                    VEMO_ID("get_client_by_id"), a[1]);
    if (client.is_none()) raise_not_found(a, self);
    return client;
}

nb::object get_client_list(Args& a) {
    nb::handle self = a[0];
    // The repository already leaves inactive clients out, so no filtering is done here.
    nb::object models = call_method(self.attr(VEMO_ID("client_repository")), VEMO_ID("get_client_list"));
    nb::object helper = self.attr(VEMO_ID("client_helper"));
    nb::list clients;
    // public_client turns each stored model into a Client, with the helper building the full API
    // key in place of the secret; no active clients gives an empty list.
    for (nb::handle model : models) clients.append(authentication::public_client(a.data(), helper, model));
    return clients;
}

nb::object update_client(Args& a) {
    // Positional: a[1] is x_api_key, a[2] name and a[3] can_get_integrations. The key is resolved
    // first, so an invalid or inactive caller fails before anything changes.
    nb::handle self = a[0], api_key = a[1], name = a[2], can_get_integrations = a[3];
    nb::object client = call_method(self, VEMO_ID("get_client_by_api_key"), api_key);

    // A name equal to the stored one, None, or blank leaves the name as it
    // is; any other is stored exactly as given, surrounding blanks included.
    nb::object stored_name = client.attr(VEMO_ID("name"));
    // PyObject_RichCompare gives a new reference, or null with a pending exception, which is
    // rethrown; steal hands the reference to a temporary.
    PyObject* differs = PyObject_RichCompare(stored_name.ptr(), name.ptr(), Py_NE);
    if (!differs) throw nb::python_error();
    // The None test comes before strip and && stops early, so strip is never called on None. For
    // example, with stored alpha, passing alpha or None keeps alpha, while beta replaces it.
    if (truthy(nb::steal(differs)) && !name.is_none() &&
        truthy(call_method(name, VEMO_ID("strip"))))
        client.attr(VEMO_ID("name")) = name;

    nb::object stored_flag = client.attr(VEMO_ID("can_get_integrations"));
    PyObject* flag_differs = PyObject_RichCompare(stored_flag.ptr(), can_get_integrations.ptr(), Py_NE);
    if (!flag_differs) throw nb::python_error();
    // Only None means keep. False is honoured even though it is falsy, so a stored True given
    // False becomes False, while True given against a stored True changes nothing.
    if (truthy(nb::steal(flag_differs)) && !can_get_integrations.is_none())
        client.attr(VEMO_ID("can_get_integrations")) = can_get_integrations;

    // Always written, changed or not; the repository's result is not used.
    call_method(self.attr(VEMO_ID("client_repository")), VEMO_ID("update_client"), client);
    // Built from the local, modified model, not from what the repository read back, with the API
    // key made anew by the helper.
    return authentication::public_client(a.data(), self.attr(VEMO_ID("client_helper")), client);
}

// Binds every collaborator onto the module before building the class, since init and the methods
// find them on the module through a.data() at call time.
void exec(nb::handle m) {
    set_doc(m, "The calling client, resolved from its API key.");
    m.attr("Optional") = import("typing").attr("Optional");
    nb::object uuid = import("uuid").attr("UUID");
    m.attr("UUID") = uuid;
    m.attr("ClientHelper") =
        import_from("vemo_core.authentication.client.helper.helper", "ClientHelper");
    nb::object base_repository =
        import_from("vemo_core.authentication.client.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = base_repository;
    // Client is only the annotation of the public results; ClientModel annotates what the
    // stored-client getters return.
    nb::object client = import_from("vemo_core.authentication.client.repository.models", "Client");
    nb::object client_model =
        import_from("vemo_core.authentication.client.repository.models", "ClientModel");
    m.attr("Client") = client;
    m.attr("ClientModel") = client_model;
    m.attr("VerifyClientService") = import_from(
        "vemo_core.authentication.client.service.verify_client_service", "VerifyClientService");
    m.attr("InvalidClientException") = import_from("vemo_core.exception", "InvalidClientException");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;
    // No base class. service_init wraps init as __init__ taking a BaseRepository, and
    // ERROR_CLIENT_NOT_FOUND is a class attribute so raise_not_found reads it through self.
    m.attr("ClientAwareService") =
        ClassBuilder("ClientAwareService", m)
            .doc("Service that resolves the calling client from its API key.")
            .attr("ERROR_CLIENT_NOT_FOUND", nb::str("Client not found."))
            .method(authentication::service_init(m, base_repository, init))
            .method(FunctionBuilder("get_client_by_api_key", get_client_by_api_key)
                        .doc("Get the stored client of a verified API key.\n\n"
                             "Args:\n"
                             "    api_key: The presented API key.\n\n"
                             "Returns:\n"
                             "    The stored client, secret included.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The key is not valid, or the client is\n"
                             "        no longer active.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .returns(client_model))
            .method(FunctionBuilder("get_client_id_by_api_key", get_client_id_by_api_key)
                        .doc("Get the id of the client of a verified API key.\n\n"
                             "Args:\n"
                             "    api_key: The presented API key.\n\n"
                             "Returns:\n"
                             "    The client's id.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The key is not valid.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .returns(uuid))
            .method(FunctionBuilder("get_client_by_id", get_client_by_id)
                        .doc("Get a stored, active client by its id.\n\n"
                             "Args:\n"
                             "    client_id: The client's id.\n\n"
                             "Returns:\n"
                             "    The stored client.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: No active client has that id.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .returns(client_model))
            .method(FunctionBuilder("get_client_list", get_client_list)
                        .doc("List the active clients.\n\n"
                             "Returns:\n"
                             "    Every active client with its full API key.")
                        .data(m)
                        .param("self")
                        .returns(nb::borrow((PyObject*)&PyList_Type)[client]))
            .method(FunctionBuilder("update_client", update_client)
                        .doc("Change the name or the integration flag of the calling client.\n\n"
                             "Args:\n"
                             "    x_api_key: The calling client's API key.\n"
                             "    name: The new name; None or blank keeps the stored one.\n"
                             "    can_get_integrations: The new flag; None keeps the stored one.\n\n"
                             "Returns:\n"
                             "    The client after the update, with its API key built anew.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The key does not resolve to an active client.\n"
                             "    ValueError: The update was refused or the client vanished.")
                        .data(m)
                        .param("self")
                        .param("x_api_key").ann(str_t)
                        .param("name").ann(optional(str_t))
                        .param("can_get_integrations").ann(optional(bool_t))
                        .returns(client))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.service.client_aware_service", exec)
