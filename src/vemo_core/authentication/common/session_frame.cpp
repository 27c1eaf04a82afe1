// The repository session frame (see session_frame.h): the `with` block over
// the thread's session and the except clauses shared by every repository.
#include "vemo_core/authentication/common/session_frame.h"

#include "runtime/errors.h"
#include "runtime/with.h"

namespace vemo::authentication {

namespace {

using namespace nb::literals;

bool is_refusal(nb::python_error& e, nb::handle module, Refusal catches) {
    switch (catches) {
        case Refusal::None:
            return false;
        case Refusal::Data:
            return e.matches(module.attr(VEMO_ID("DataError")));
        case Refusal::IntegrityOrData:
            return e.matches(module.attr(VEMO_ID("IntegrityError"))) ||
                   e.matches(module.attr(VEMO_ID("DataError")));
    }
    return false;
}

// The text of a failed statement lists its bound values (a secret, its hash,
// its preview), and that text goes into the log line and the raised message:
// the error is told to hide them, as an engine made with hide_parameters does.
// The statement and the database's own message stay, and the error stays the
// same object, so it is still the raised exception's cause.
void hide_bound_values(nb::python_error& e) {
    if (e.matches(rt::import("sqlalchemy.exc").attr(VEMO_ID("StatementError"))))
        e.value().attr(VEMO_ID("hide_parameters")) = true;
}

// The except clauses, tried in order; always raises.
[[noreturn]] void map_error(nb::python_error& e, nb::handle module, const Clauses& clauses) {
    {
        rt::Handling handling(e.value());
        hide_bound_values(e);
    }
    if (is_refusal(e, module, clauses.catches)) {
        rt::Handling handling(e.value());
        nb::object logging = module.attr(VEMO_ID("logging"));
        logging.attr(VEMO_ID("warning"))(module.attr(clauses.log_template),
                                          nb::str(clauses.log_word), e.value());
        nb::object message = module.attr(clauses.message_template)
                                 .attr(VEMO_ID("format"))("entity"_a = nb::str(clauses.entity));
        nb::object error = nb::steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr()));
        if (!error) throw nb::python_error();
        rt::raise_object_from(e, error);
    }
    if (clauses.pass_value_error && e.matches(PyExc_ValueError)) throw;
    if (!e.matches(PyExc_Exception)) throw;
    rt::Handling handling(e.value());
    module.attr(VEMO_ID("logging"))
        .attr(VEMO_ID("error"))(module.attr(VEMO_ID("ERROR_LOG_MESSAGE")), e.value());
    nb::object message = module.attr(VEMO_ID("DB_CONNECTION_ERROR_MESSAGE"))
                             .attr(VEMO_ID("format"))("error"_a = e.value());
    nb::object error = module.attr(VEMO_ID("DatabaseConnectionException"))(message);
    rt::raise_object_from(e, error);
}

}  // namespace

void import_frame_collaborators(nb::handle module, std::initializer_list<const char*> templates) {
    module.attr("logging") = rt::import("logging");
    for (const char* name : {"DataError", "IntegrityError"})
        module.attr(name) = rt::import_from("sqlalchemy.exc", name);
    module.attr("DatabaseConnectionException") =
        rt::import_from("vemo_core.exception", "DatabaseConnectionException");
    for (const char* name : {"ERROR_LOG_MESSAGE", "DB_CONNECTION_ERROR_MESSAGE"})
        module.attr(name) = rt::import_from("vemo_core.authentication.constants", name);
    for (const char* name : templates)
        module.attr(name) = rt::import_from("vemo_core.authentication.constants", name);
}

nb::object keep_session_registry(rt::Args& a) {
    a[0].attr(VEMO_ID("db")) = a[1].attr(VEMO_ID("db"));
    return nb::none();
}

nb::object equals(nb::handle column, nb::handle value) {
    PyObject* clause = PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ);
    if (!clause) throw nb::python_error();
    return nb::steal(clause);
}

nb::object run_in_session(nb::handle repository, nb::handle module, const Clauses& clauses,
                          SessionBody body, void* context) {
    // with repository.db() as session: try: body except ...: the clauses run
    // inside the block, so the session closes after the mapped error is raised.
    nb::object manager = repository.attr(VEMO_ID("db"))();
    return rt::with_block(manager, [&](nb::handle session) -> nb::object {
        try {
            return body(context, session);
        } catch (nb::python_error& e) {
            map_error(e, module, clauses);
        } catch (...) {
            rt::translate_current_exception();
            nb::python_error e;
            map_error(e, module, clauses);
        }
    });
}

}  // namespace vemo::authentication
