// vemo_core.authentication.plugin.repository.base_repository: the contract
// of the integration store. Credentials cross it already encrypted; an
// implementation stores and returns them as they are.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// The contract's operations have no behaviour; implementations override them.
nb::object nothing(Args&) { return nb::none(); }

struct Operation {
    const char* name;
    const char* doc;
    std::initializer_list<const char*> params;
    enum Returns { Bool, Record, OptionalRecord, RecordList, Nothing } returns;
};

void exec(nb::handle m) {
    set_doc(m, "Third-party integration repository interface.");
    nb::object abc = import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object optional_t = import_from("typing", "Optional");
    nb::object record = import_from("vemo_core.authentication.plugin.repository.models",
                                    "ThirdPartyIntegrationAuth");
    m.attr("UUID") = uuid;
    m.attr("Optional") = optional_t;
    m.attr("ThirdPartyIntegrationAuth") = record;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle list_t = (PyObject*)&PyList_Type;
    nb::dict types;
    types["client_id"] = uuid;
    types["user_id"] = uuid;
    types["connector"] = str_t;
    types["user_identifier"] = str_t;
    types["integration"] = record;
    types["integration_ids"] = nb::borrow(list_t)[uuid];
    nb::object returns[] = {nb::borrow((PyObject*)&PyBool_Type), record, optional_t[record],
                            nb::borrow(list_t)[record], nb::none()};

    const Operation operations[] = {
        {"has_integration",
         "Tell whether the client's user holds any integration of the connector.",
         {"client_id", "user_id", "connector"}, Operation::Bool},
        {"get_integration",
         "Get the integration of the client's user for the connector and account.",
         {"client_id", "user_id", "connector", "user_identifier"}, Operation::OptionalRecord},
        {"get_selected_integration",
         "Get the selected integration of the client's user for the connector.",
         {"client_id", "user_id", "connector"}, Operation::OptionalRecord},
        {"get_latest_created_integration",
         "Get the integration of the client's user for the connector created last.",
         {"client_id", "user_id", "connector"}, Operation::OptionalRecord},
        {"get_integrations",
         "List the integrations of the client's user, of one connector or of all.",
         {"client_id", "user_id", "connector"}, Operation::RecordList},
        {"create_integration", "Store a new integration and return it as stored.",
         {"integration"}, Operation::Record},
        {"update_integration",
         "Write the credential, scopes and selection of the stored integration with the "
         "record's id.",
         {"integration"}, Operation::OptionalRecord},
        {"delete_integration", "Delete the integration of the client's user for the account.",
         {"client_id", "user_id", "connector", "user_identifier"}, Operation::Nothing},
        {"get_integrations_by_connector",
         "List the integrations of the connector across all clients and users.",
         {"connector"}, Operation::RecordList},
        {"delete_integrations", "Delete the integrations with the given ids.",
         {"integration_ids"}, Operation::Nothing},
    };

    ClassBuilder cls("BaseRepository", m);
    cls.base(m.attr("ABC")).doc("Base repository interface.");
    for (const Operation& op : operations) {
        FunctionBuilder fn(op.name, nothing);
        fn.doc(op.doc).param("self");
        for (const char* p : op.params) fn.param(p).ann(types[p]);
        // Only the listing of a user's integrations may leave the connector out.
        if (std::string_view(op.name) == "get_integrations")
            fn.def(nb::none()).ann(optional_t[str_t]);
        fn.returns(returns[op.returns]);
        cls.method(fn, /*abstract=*/true);
    }
    m.attr("BaseRepository") = cls.build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.plugin.repository.base_repository", exec)
