// vemo_core.authentication.client.service.create_client_service: creates API
// clients with a fresh random id and secret and hands back their API keys.
#include "runtime/runtime.h"
#include "vemo_core/authentication/client/service/service_common.h"

namespace {

using namespace vemo;
using namespace vemo::rt;
using namespace nb::literals;

// Method body of CreateClientService.create_client, receiving self, client_name and
// can_get_integrations. Its data is the module, so uuid4, ClientBasic and Client are looked up on
// the module on each call, not captured at import. The steps run in order: make the id, make the
// secret, build the ClientBasic, store it, then build the public Client.
nb::object create_client(Args& a) {
    nb::handle self = a[0], client_name = a[1], can_get_integrations = a[2];
    nb::handle module = a.data();
    nb::object client_id = module.attr(VEMO_ID("uuid4"))();
    // The secret and the key are built by the same helper object that __init__ stored on the
    // instance.
    nb::object helper = self.attr(VEMO_ID("client_helper"));
    nb::object secret = call_method(helper, VEMO_ID("generate_secret"));
    nb::object client = module.attr(VEMO_ID("ClientBasic"))(
        "id"_a = client_id, "name"_a = client_name, "secret"_a = secret,
        "can_get_integrations"_a = can_get_integrations);
    // The repository's result is what the returned Client is built from. Any error the repository
    // raises propagates and nothing is returned.
    nb::object created = call_method(self.attr(VEMO_ID("client_repository")),
                                     VEMO_ID("create_client"), client);
    // Everything returned comes from what was stored, the key included.
    return authentication::public_client(module, helper, created);
}

// The module attributes set here are read at call time by create_client,
// init_repository_and_helper and public_client, so all of them must exist before the class is
// used.
void exec(nb::handle m) {
    set_doc(m, "Creation of API clients.");
    m.attr("uuid4") = import("uuid").attr("uuid4");
    nb::object client_helper =
        import_from("vemo_core.authentication.client.helper.helper", "ClientHelper");
    m.attr("ClientHelper") = client_helper;
    nb::object base_repository =
        import_from("vemo_core.authentication.client.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = base_repository;
    nb::object client =
        import_from("vemo_core.authentication.client.repository.models", "Client");
    m.attr("Client") = client;
    m.attr("ClientBasic") =
        import_from("vemo_core.authentication.client.repository.models", "ClientBasic");

    // __init__ stores client_repository and a new ClientHelper on the instance. create_client
    // reads both, so it needs an instance that went through this __init__.
    m.attr("CreateClientService") =
        ClassBuilder("CreateClientService", m)
            .doc("Service for creating clients.")
            .method(authentication::service_init(m, base_repository,
                                                 authentication::init_repository_and_helper))
            .method(FunctionBuilder("create_client", create_client)
                        .doc("Create and store a new client.\n\n"
                             "Args:\n"
                             "    client_name: The client's name.\n"
                             "    can_get_integrations: Whether the client may read integrations.\n\n"
                             "Returns:\n"
                             "    The stored client with its full API key.\n\n"
                             "Raises:\n"
                             "    ValueError: The name is already in use or the data is invalid.\n"
                             "    DatabaseConnectionException: The storage failed.")
                        .data(m)
                        .param("self")
                        .param("client_name").ann((PyObject*)&PyUnicode_Type)
                        .param("can_get_integrations").def(nb::bool_(false)).ann((PyObject*)&PyBool_Type)
                        .returns(client))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.service.create_client_service", exec)
