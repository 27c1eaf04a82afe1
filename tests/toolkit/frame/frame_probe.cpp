// Exposes the repository session frame to pytest: in_session(repository,
// module, body, ...) runs body(session) in the frame with the clauses given
// as keywords. Built by the tests, never shipped.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "runtime/with.h"
#include "vemo_core/authentication/common/session_frame.h"

#include <string>

namespace {

using namespace vemo::authentication;

nb::object run(nb::handle repository, nb::handle module, nb::handle body,
               const std::string& catches, const std::string& log_template,
               const std::string& log_word, const std::string& message_template,
               const std::string& entity, bool pass_value_error) {
    Clauses clauses;
    clauses.catches = catches == "data"                ? Refusal::Data
                      : catches == "integrity_or_data" ? Refusal::IntegrityOrData
                                                       : Refusal::None;
    clauses.log_template = log_template.c_str();
    clauses.log_word = log_word.c_str();
    clauses.message_template = message_template.c_str();
    clauses.entity = entity.c_str();
    clauses.pass_value_error = pass_value_error;
    return in_session(repository, module, clauses,
                      [&](nb::handle session) { return body(session); });
}

// The with statement alone, over any context manager.
nb::object with_value(nb::handle manager, nb::handle body) {
    return vemo::rt::with_block(manager, [&](nb::handle value) { return body(value); });
}

}  // namespace

NB_MODULE(vemo_frame_probe, m) {
    using namespace nb::literals;
    m.def("in_session", &run, "repository"_a, "module"_a, "body"_a, "catches"_a = "none",
          "log_template"_a = "", "log_word"_a = "", "message_template"_a = "", "entity"_a = "",
          "pass_value_error"_a = false);
    m.def("with_block", &with_value, "manager"_a, "body"_a);
}
