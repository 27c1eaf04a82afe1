// vemo_core.authentication.constants: the texts with which every repository
// words what it logs and the messages of the exceptions it raises.
#include "runtime/runtime.h"

namespace {

struct Template {
    const char* name;
    const char* text;
};

// %-style templates go to the logger with their arguments; the named-field
// ones are filled with str.format before they become exception messages.
constexpr Template kTemplates[] = {
    {"ERROR_LOG_MESSAGE", "An error occurred: %s"},
    {"INVALID_DATA_FORMAT_QUERY", "Invalid data format for %s query: %s"},
    {"INVALID_DATA_FORMAT_DELETION", "Invalid data format for %s deletion: %s"},
    {"CONSTRAINT_OR_DATA_ERROR", "%s constraint or data error: %s"},
    {"DB_CONNECTION_ERROR_MESSAGE", "Database connection error: {error}"},
    {"INVALID_QUERY_PARAMETERS", "Invalid {entity} query parameters."},
    {"INVALID_DELETION_PARAMETERS", "Invalid {entity} deletion parameters."},
    {"INVALID_REVOCATION_PARAMETERS", "Invalid {entity} revocation parameters."},
    {"ALREADY_EXISTS_OR_INVALID_DATA", "{entity} already exists or invalid data."},
    {"UPDATE_CONSTRAINT_OR_DATA_ERROR", "{entity} update failed due to constraint or data error."},
    {"ENTITY_NOT_FOUND", "{entity} not found."},
};

void exec(nb::handle m) {
    vemo::rt::set_doc(m, "Message templates shared by the authentication repositories.");
    for (const Template& t : kTemplates) m.attr(t.name) = nb::str(t.text);
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.constants", exec)
