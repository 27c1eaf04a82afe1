// The ten operations of the integration repository, with their parameters
// and results: one table for the contract (base_repository) and its
// SQLAlchemy implementation, so the two cannot drift apart.
#pragma once

#include "runtime/runtime.h"

#include <string>

namespace vemo::authentication::integration_repository {

enum class Result { Bool, Record, OptionalRecord, RecordList, Nothing };

struct Operation {
    const char* name;
    const char* params[4];  // after self; nullptr ends the list
    Result result;
    const char* doc;
};

inline constexpr Operation kOperations[] = {
    {"has_integration", {"client_id", "user_id", "connector"}, Result::Bool,
     "Tell whether the client's user holds an integration of the connector."},
    {"get_integration", {"client_id", "user_id", "connector", "user_identifier"},
     Result::OptionalRecord,
     "Get the integration of the client's user for the connector and account, or None."},
    {"get_selected_integration", {"client_id", "user_id", "connector"}, Result::OptionalRecord,
     "Get the selected integration of the client's user for the connector, or None."},
    {"get_latest_created_integration", {"client_id", "user_id", "connector"},
     Result::OptionalRecord,
     "Get the integration of the client's user for the connector stored last, or None."},
    {"get_integrations", {"client_id", "user_id", "connector"}, Result::RecordList,
     "List the integrations of the client's user: of the connector, or of every connector\n"
     "when it is None."},
    {"create_integration", {"integration"}, Result::Record,
     "Store a new integration under a fresh id and return it as stored."},
    {"update_integration", {"integration"}, Result::OptionalRecord,
     "Write the credential, scopes and selection of the stored integration with the\n"
     "record's id; None when no integration has that id."},
    {"delete_integration", {"client_id", "user_id", "connector", "user_identifier"},
     Result::Nothing,
     "Delete the integration of the client's user for the connector and account, if stored."},
    {"get_integrations_by_connector", {"connector"}, Result::RecordList,
     "List the integrations of the connector across all clients and users."},
    {"delete_integrations", {"integration_ids"}, Result::Nothing,
     "Delete the integrations with the given ids; an empty list touches nothing."},
};

// Annotations of the parameters and results, from the module's own imports
// (UUID, Optional, ThirdPartyIntegrationAuth).
class Annotations {
  public:
    explicit Annotations(nb::handle module) {
        nb::object uuid = module.attr("UUID");
        nb::object optional_t = module.attr("Optional");
        nb::object record = module.attr("ThirdPartyIntegrationAuth");
        nb::handle str_t = (PyObject*)&PyUnicode_Type;
        nb::handle list_t = (PyObject*)&PyList_Type;
        params_["client_id"] = uuid;
        params_["user_id"] = uuid;
        params_["connector"] = str_t;
        params_["user_identifier"] = str_t;
        params_["integration"] = record;
        params_["integration_ids"] = nb::borrow(list_t)[uuid];
        optional_connector_ = optional_t[str_t];
        results_[0] = nb::borrow((PyObject*)&PyBool_Type);
        results_[1] = record;
        results_[2] = optional_t[record];
        results_[3] = nb::borrow(list_t)[record];
        results_[4] = nb::none();
    }

    // The function of `op` with its parameters, annotations and result;
    // `extra_doc` follows the operation's own documentation.
    rt::FunctionBuilder function(const Operation& op, rt::Impl impl, const char* extra_doc = "") const {
        rt::FunctionBuilder fn(op.name, impl);
        fn.doc((std::string(op.doc) + extra_doc).c_str()).param("self");
        for (const char* p : op.params) {
            if (!p) break;
            fn.param(p).ann(params_[p]);
        }
        // Only the listing of a user's integrations may leave the connector out.
        if (std::string_view(op.name) == "get_integrations") fn.def(nb::none()).ann(optional_connector_);
        fn.returns(results_[static_cast<int>(op.result)]);
        return fn;
    }

  private:
    nb::dict params_;
    nb::object optional_connector_;
    nb::object results_[5];
};

}  // namespace vemo::authentication::integration_repository
