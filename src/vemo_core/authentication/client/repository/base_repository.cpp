// vemo_core.authentication.client.repository.base_repository: the storage
// interface of clients. The client services reach stored clients only
// through these four operations, so a host may plug in its own storage.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// The body of every abstract operation: a subclass that calls it through
// super() gets None, as from a Python method whose body is only a docstring.
nb::object no_body(Args&) { return nb::none(); }

// Runs when the module is imported: it binds the names the class needs onto the module, then
// builds BaseRepository from them, so every annotation below refers to objects already imported.
void exec(nb::handle m) {
    set_doc(m, "Base repository interface of API clients.");
    // ABC and abstractmethod are rebound on the module, as are UUID and the two models below, so
    // code reading these names from this module finds the same objects the class was built with.
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    nb::object uuid = import("uuid").attr("UUID");
    m.attr("UUID") = uuid;
    // ClientBasic is what create_client takes, and ClientModel is what every operation gives back
    // or, for update_client, takes.
    nb::object client_basic =
        import_from("vemo_core.authentication.client.repository.models", "ClientBasic");
    nb::object client_model =
        import_from("vemo_core.authentication.client.repository.models", "ClientModel");
    m.attr("ClientBasic") = client_basic;
    m.attr("ClientModel") = client_model;
    // A ClientModel-or-None annotation, the declared result of get_client_by_id, which returns
    // None when nothing matches, and of update_client.
    nb::object maybe_model = optional(client_model);
    // Subscripting the built-in list type gives the list[ClientModel] alias, used only to annotate
    // get_client_list's result.
    nb::object model_list = nb::borrow((PyObject*)&PyList_Type)[client_model];

    // The class is based on abc.ABC and all four methods are flagged abstract, so neither the
    // class nor a subclass can be instantiated until create_client, get_client_by_id,
    // get_client_list and update_client are all overridden. Each body is no_body, so the
    // docstrings and annotations are the contract a storage must keep, including which failures
    // surface as ValueError and which as DatabaseConnectionException.
    m.attr("BaseRepository") =
        ClassBuilder("BaseRepository", m)
            .base(abc.attr("ABC"))
            .doc("Base repository interface.")
            .method(FunctionBuilder("create_client", no_body)
                        .doc("Store a new client.\n\n"
                             "Args:\n"
                             "    client: The id, name, secret and flag of the new client.\n\n"
                             "Returns:\n"
                             "    The stored client.\n\n"
                             "Raises:\n"
                             "    ValueError: The client already exists or a constraint is violated.\n"
                             "    DatabaseConnectionException: Anything else failed.")
                        .param("self")
                        .param("client").ann(client_basic)
                        .returns(client_model),
                    /*abstract=*/true)
            .method(FunctionBuilder("get_client_by_id", no_body)
                        .doc("Get a client by its id.\n\n"
                             "Args:\n"
                             "    client_id: The client's id.\n\n"
                             "Returns:\n"
                             "    The client, or None when there is none.\n\n"
                             "Raises:\n"
                             "    ValueError: The id is of an invalid data format.\n"
                             "    DatabaseConnectionException: Anything else failed.")
                        .param("self")
                        .param("client_id").ann(uuid)
                        .returns(maybe_model),
                    /*abstract=*/true)
            .method(FunctionBuilder("get_client_list", no_body)
                        .doc("Get the clients.\n\n"
                             "Returns:\n"
                             "    The clients.\n\n"
                             "Raises:\n"
                             "    DatabaseConnectionException: The storage failed.")
                        .param("self")
                        .returns(model_list),
                    /*abstract=*/true)
            .method(FunctionBuilder("update_client", no_body)
                        .doc("Write the changed values of a stored client.\n\n"
                             "Args:\n"
                             "    client: The client, selected by its id.\n\n"
                             "Returns:\n"
                             "    The updated client.\n\n"
                             "Raises:\n"
                             "    ValueError: The client is not found or a constraint is violated.\n"
                             "    DatabaseConnectionException: Anything else failed.")
                        .param("self")
                        .param("client").ann(client_model)
                        .returns(maybe_model),
                    /*abstract=*/true)
            .build();
}

}  // namespace

// Registers exec under the dotted name by which the client services and the SQLAlchemy repository
// import BaseRepository.
VEMO_MODULE("vemo_core.authentication.client.repository.base_repository", exec)
