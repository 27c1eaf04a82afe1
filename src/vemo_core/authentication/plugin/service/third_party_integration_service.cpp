// vemo_core.authentication.plugin.service.third_party_integration_service:
// users' credentials for outside services, stored encrypted, with one
// selected (default) account per client, user and connector.
//
// Credentials are encrypted before they reach the repository and decrypted
// for single accounts and for a connector's list; the user's own list
// (`get_integrations`) comes back in the stored form. The service catches
// nothing: errors of the repository and the encryption manager reach the
// caller as they are. No operation is one transaction: each repository call
// commits on its own.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// Read from the instance on every call, so replacing the attribute after construction changes
// which repository later calls use.
nb::object repository(nb::handle self) {
    return self.attr(VEMO_ID("third_party_integration_repository"));
}

// The manager stored by __init__; every encrypt and decrypt in this service goes through it.
nb::object encryption(nb::handle self) { return self.attr(VEMO_ID("encryption_manager")); }

// The exception class is looked up on the module and the message on the instance, both at raise
// time, so a subclass or the host can override either one.
[[noreturn]] void raise_not_found(nb::handle module, nb::handle self) {
    raise_object(module.attr(VEMO_ID("NotFoundException"))(
        self.attr(VEMO_ID("DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE"))));
}

// Replaces the record's stored credential by its plaintext, in place.
nb::object decrypted(nb::handle self, nb::object integration) {
    // Mutates and returns the same record; decrypt receives whatever the record holds, and the
    // manager turns an empty value into empty text without touching the cipher.
    integration.attr(VEMO_ID("auth_string")) =
        encryption(self).attr(VEMO_ID("decrypt"))(integration.attr(VEMO_ID("auth_string")));
    return integration;
}

// The repository argument is kept as given, with no check against the annotated base class.
nb::object service_init(Args& a) {
    nb::handle self = a[0];
    self.attr(VEMO_ID("third_party_integration_repository")) = a[1];
    // EncryptionManager is read from the module at call time; constructing it returns the
    // process-wide instance and derives the key only the first time, so a missing or malformed key
    // configuration surfaces from this constructor.
    self.attr(VEMO_ID("encryption_manager")) = a.data().attr(VEMO_ID("EncryptionManager"))();
    return nb::none();
}

// has_integration(self, client_id, user_id, connector)
nb::object has_integration(Args& a) {
    // The repository's answer is returned unchanged.
    return repository(a[0]).attr(VEMO_ID("has_integration"))(a[1], a[2], a[3]);
}

// get_integration(self, client_id, user_id, connector, user_identifier)
nb::object get_integration(Args& a) {
    nb::object integration =
        repository(a[0]).attr(VEMO_ID("get_integration"))(a[1], a[2], a[3], a[4]);
    // A missing account comes back as None and the encryption manager is never called.
    if (integration.is_none()) return integration;
    return decrypted(a[0], std::move(integration));
}

// get_specific_or_default_integration(self, client_id, user_id, connector,
// user_identifier=None): the named account, or the selected one when none is
// named; never the one in place of the other.
nb::object get_specific_or_default_integration(Args& a) {
    nb::object repo = repository(a[0]);
    // Only None means that no account is named: an empty identifier still goes to get_integration,
    // and a named account that is not stored yields None rather than the selected one.
    nb::object integration =
        a[4].is_none() ? repo.attr(VEMO_ID("get_selected_integration"))(a[1], a[2], a[3])
                       : repo.attr(VEMO_ID("get_integration"))(a[1], a[2], a[3], a[4]);
    if (integration.is_none()) return integration;
    return decrypted(a[0], std::move(integration));
}

// get_integrations(self, client_id, user_id, connector=None): credentials
// stay in their stored form.
nb::object get_integrations(Args& a) {
    // No decryption happens here, unlike the single-account readers and the connector listing.
    return repository(a[0]).attr(VEMO_ID("get_integrations"))(a[1], a[2], a[3]);
}

// create_integration(self, integration): refuses an account already stored,
// selects the new account when the connector has no selected one, and
// stores the credential encrypted. The caller's record is left holding the
// stored form and the decided selection.
nb::object create_integration(Args& a) {
    // The module, reached as the function's data, supplies the exception classes.
    nb::handle self = a[0], integration = a[1], module = a.data();
    nb::object repo = repository(self);
    nb::object client_id = integration.attr(VEMO_ID("client_id"));
    nb::object user_id = integration.attr(VEMO_ID("user_id"));
    nb::object connector = integration.attr(VEMO_ID("connector"));
    // The duplicate test uses the four fields that name one account; this test and the insert
    // below are separate repository calls.
    nb::object existing = repo.attr(VEMO_ID("get_integration"))(
        client_id, user_id, connector, integration.attr(VEMO_ID("user_identifier")));
    // The message is fixed text, not the class's not-found message.
    if (!existing.is_none())
        raise_object(module.attr(VEMO_ID("UserAlreadyExistsException"))("User already exists."));

    // Reads the record's fields again rather than reusing the values fetched above.
    nb::object selected = repo.attr(VEMO_ID("get_selected_integration"))(
        integration.attr(VEMO_ID("client_id")), integration.attr(VEMO_ID("user_id")),
        integration.attr(VEMO_ID("connector")));
    // Example: the first account of a connector finds no selected account and gets True; a second
    // account then gets False while the first stays selected.
    integration.attr(VEMO_ID("selected")) = nb::bool_(selected.is_none());

    // Kept so that the returned record can carry the plaintext after the insert.
    nb::object plaintext = integration.attr(VEMO_ID("auth_string"));
    // The caller's record is rewritten before the insert, so the repository receives only the
    // encrypted form.
    integration.attr(VEMO_ID("auth_string")) = encryption(self).attr(VEMO_ID("encrypt"))(plaintext);
    nb::object created = repo.attr(VEMO_ID("create_integration"))(integration);
    // Only the record the repository returns is given the plaintext back.
    created.attr(VEMO_ID("auth_string")) = plaintext;
    return created;
}

// update_integration_auth(self, integration, auth_string, auth_scopes): a
// new credential and scopes for the stored account the record names; its
// selection stays as stored and the caller's record is not changed.
nb::object update_integration_auth(Args& a) {
    nb::handle self = a[0], integration = a[1], module = a.data();
    nb::object repo = repository(self);
    // The caller's record serves only as the four-field key; the write goes through the freshly
    // read record, so its stored selection and other fields are kept.
    nb::object existing = repo.attr(VEMO_ID("get_integration"))(
        integration.attr(VEMO_ID("client_id")), integration.attr(VEMO_ID("user_id")),
        integration.attr(VEMO_ID("connector")), integration.attr(VEMO_ID("user_identifier")));
    // Raised before anything is encrypted or written.
    if (existing.is_none()) raise_not_found(module, self);
    // The new credential is encrypted from the argument, not taken from either record.
    existing.attr(VEMO_ID("auth_string")) = encryption(self).attr(VEMO_ID("encrypt"))(a[2]);
    // The scopes are stored exactly as passed.
    existing.attr(VEMO_ID("auth_scopes")) = a[3];
    nb::object updated = repo.attr(VEMO_ID("update_integration"))(existing);
    // The account was deleted between the read and the write.
    if (updated.is_none()) raise_not_found(module, self);
    // The plaintext argument, not the stored ciphertext, goes back to the caller.
    updated.attr(VEMO_ID("auth_string")) = a[2];
    return updated;
}

// delete_integration(self, client_id, user_id, connector, user_identifier):
// deleting the selected account selects the connector's account stored last.
nb::object delete_integration(Args& a) {
    nb::handle self = a[0], module = a.data();
    nb::object repo = repository(self);
    // Read first, both to raise when nothing is stored and to learn the selection before the row
    // goes away.
    nb::object deleted = repo.attr(VEMO_ID("get_integration"))(a[1], a[2], a[3], a[4]);
    if (deleted.is_none()) raise_not_found(module, self);
    // Captured before the delete, because the record cannot be read again afterwards.
    const bool was_selected = truthy(deleted.attr(VEMO_ID("selected")));
    // The result of the repository's delete is ignored.
    repo.attr(VEMO_ID("delete_integration"))(a[1], a[2], a[3], a[4]);
    if (was_selected) {
        // Looked up after the delete so the deleted account cannot be its own successor; when no
        // accounts are left, the connector ends with none selected.
        nb::object successor =
            repo.attr(VEMO_ID("get_latest_created_integration"))(a[1], a[2], a[3]);
        if (!successor.is_none()) {
            // The successor is written back exactly as read, so its credential stays in stored
            // form and is not encrypted a second time.
            successor.attr(VEMO_ID("selected")) = nb::bool_(true);
            repo.attr(VEMO_ID("update_integration"))(successor);
        }
    }
    return nb::none();
}

// set_selected_integration(self, client_id, user_id, connector,
// user_identifier): unselects the selected account, then selects the named
// one (two writes, so naming the selected account leaves it selected).
nb::object set_selected_integration(Args& a) {
    nb::handle self = a[0], module = a.data();
    nb::object repo = repository(self);
    // Looked up before any write, so an unknown account raises while the current selection is left
    // untouched.
    nb::object chosen = repo.attr(VEMO_ID("get_integration"))(a[1], a[2], a[3], a[4]);
    if (chosen.is_none()) raise_not_found(module, self);
    // Example of the order: with A selected and B named, A is written unselected and then B
    // selected; with the writes reversed, naming A itself would write A's unselected record last
    // and leave nothing selected.
    nb::object current = repo.attr(VEMO_ID("get_selected_integration"))(a[1], a[2], a[3]);
    if (!current.is_none()) {
        // Only an existing selected account is written here; when there is none, the named account
        // is simply selected.
        current.attr(VEMO_ID("selected")) = nb::bool_(false);
        repo.attr(VEMO_ID("update_integration"))(current);
    }
    chosen.attr(VEMO_ID("selected")) = nb::bool_(true);
    repo.attr(VEMO_ID("update_integration"))(chosen);
    return nb::none();
}

// get_integrations_by_connector(self, connector): every client's and user's
// accounts of the connector, decrypted in place in list order.
nb::object get_integrations_by_connector(Args& a) {
    nb::object integrations =
        repository(a[0]).attr(VEMO_ID("get_integrations_by_connector"))(a[1]);
    // Each record is decrypted in place, so the returned list holds the same objects; a failing
    // decrypt stops the loop and leaves the earlier records already in plaintext.
    for (nb::handle integration : integrations) decrypted(a[0], nb::borrow(integration));
    return integrations;
}

// delete_integrations(self, integration_ids): no existence test and no
// selection handling.
nb::object delete_integrations(Args& a) {
    // Only the repository call: a selected account among the ids is removed without a successor
    // being chosen.
    return repository(a[0]).attr(VEMO_ID("delete_integrations"))(a[1]);
}

// Builds the signature shared by the methods that name one account by client, user, connector and
// identifier; here the identifier is a required string, unlike in
// get_specific_or_default_integration.
FunctionBuilder account_method(const char* name, Impl impl, const char* doc, nb::handle m,
                               nb::handle uuid, nb::handle result) {
    // The built-in str type object serves as the annotation.
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    return FunctionBuilder(name, impl)
        .doc(doc)
        .data(m)
        .param("self")
        .param("client_id").ann(uuid)
        .param("user_id").ann(uuid)
        .param("connector").ann(str_t)
        .param("user_identifier").ann(str_t)
        .returns(result);
}

// The method bodies look up the exceptions and EncryptionManager at call time through their data,
// which is this module, so each one is published here as a module attribute.
void exec(nb::handle m) {
    set_doc(m, "Third-party integration service.");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object optional_t = import_from("typing", "Optional");
    m.attr("UUID") = uuid;
    m.attr("Optional") = optional_t;
    m.attr("NotFoundException") = import_from("vemo_core.exception.base", "NotFoundException");
    m.attr("UserAlreadyExistsException") =
        import_from("vemo_core.exception.base", "UserAlreadyExistsException");
    m.attr("EncryptionManager") =
        import_from("vemo_core.authentication.security.encryption_manager", "EncryptionManager");
    nb::object base = import_from("vemo_core.authentication.plugin.repository.base_repository",
                                  "BaseRepository");
    m.attr("BaseRepository") = base;
    nb::object model = import_from("vemo_core.authentication.plugin.repository.models",
                                   "ThirdPartyIntegrationAuth");
    m.attr("ThirdPartyIntegrationAuth") = model;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle list_t = (PyObject*)&PyList_Type;
    // Annotation objects built by subscripting: Optional of the model, list of the model and list
    // of str.
    nb::object optional_model = optional_t[model];
    nb::object model_list = nb::borrow(list_t)[model];
    nb::object str_list = nb::borrow(list_t)[str_t];

    // DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE is a class attribute, read through the instance by
    // raise_not_found.
    m.attr("ThirdPartyIntegrationService") =
        ClassBuilder("ThirdPartyIntegrationService", m)
            .doc("Stores users' credentials for outside services, encrypted, and keeps one\n"
                 "selected account per client, user and connector.")
            .attr("DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE", nb::str("Integration not found"))
            .method(FunctionBuilder("__init__", service_init)
                        .doc("Keep the repository and take the process-wide encryption "
                             "manager.\n\n"
                             "Raises:\n"
                             "    ValueError: The encryption manager is set up here and its\n"
                             "        environment variables are missing or not base32.")
                        .data(m)
                        .param("self")
                        .param("third_party_integration_repository").ann(base)
                        .returns(nb::none()))
            .method(FunctionBuilder("has_integration", has_integration)
                        .doc("Tell whether the client's user holds an account of the connector.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("user_id").ann(uuid)
                        .param("connector").ann(str_t)
                        .returns((PyObject*)&PyBool_Type))
            .method(account_method("get_integration", get_integration,
                                   "Get an account with its credential in plain text, or None.",
                                   m, uuid, optional_model))
            .method(FunctionBuilder("get_specific_or_default_integration",
                                    get_specific_or_default_integration)
                        .doc("Get the named account, or the selected one when no account is\n"
                             "named, with its credential in plain text; None when it is not "
                             "stored.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("user_id").ann(uuid)
                        .param("connector").ann(str_t)
                        .param("user_identifier").def(nb::none()).ann(optional_t[str_t])
                        .returns(optional_model))
            .method(FunctionBuilder("get_integrations", get_integrations)
                        .doc("List the user's accounts, of the connector or of every connector\n"
                             "when it is None, with credentials in their stored (encrypted) "
                             "form.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("user_id").ann(uuid)
                        .param("connector").def(nb::none()).ann(optional_t[str_t])
                        .returns(model_list))
            .method(FunctionBuilder("create_integration", create_integration)
                        .doc("Store a new account with its credential encrypted.\n\n"
                             "The account is selected when the connector has no selected "
                             "account.\n"
                             "Returns the stored account with the credential in plain text.\n\n"
                             "Raises:\n"
                             "    UserAlreadyExistsException: The account is already stored.")
                        .data(m)
                        .param("self")
                        .param("integration").ann(model)
                        .returns(model))
            .method(FunctionBuilder("update_integration_auth", update_integration_auth)
                        .doc("Replace the credential and scopes of the account the record "
                             "names.\n\n"
                             "Returns the updated account with the credential in plain text.\n\n"
                             "Raises:\n"
                             "    NotFoundException: The account is not stored.")
                        .data(m)
                        .param("self")
                        .param("integration").ann(model)
                        .param("auth_string").ann(str_t)
                        .param("auth_scopes").ann(str_list)
                        .returns(model))
            .method(account_method("delete_integration", delete_integration,
                                   "Delete an account; when it was the selected one, the\n"
                                   "connector's account stored last becomes selected.\n\n"
                                   "Raises:\n"
                                   "    NotFoundException: The account is not stored.",
                                   m, uuid, nb::none()))
            .method(account_method("set_selected_integration", set_selected_integration,
                                   "Make an account the selected one of its connector.\n\n"
                                   "Raises:\n"
                                   "    NotFoundException: The account is not stored.",
                                   m, uuid, nb::none()))
            .method(FunctionBuilder("get_integrations_by_connector",
                                    get_integrations_by_connector)
                        .doc("List every client's and user's accounts of the connector, with\n"
                             "credentials in plain text.")
                        .data(m)
                        .param("self")
                        .param("connector").ann(str_t)
                        .returns(model_list))
            .method(FunctionBuilder("delete_integrations", delete_integrations)
                        .doc("Delete the accounts with the given ids; no account becomes "
                             "selected in their place.")
                        .data(m)
                        .param("self")
                        .param("integration_ids").ann(nb::borrow(list_t)[uuid])
                        .returns(nb::none()))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.plugin.service.third_party_integration_service", exec)
