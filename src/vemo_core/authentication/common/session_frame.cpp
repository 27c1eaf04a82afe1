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

// The except clauses, tried in order; always raises.
[[noreturn]] void map_error(nb::python_error& e, nb::handle module, const Clauses& clauses) {
    {
        rt::Handling handling(e.value());
        hide_bound_values(e.value());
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

// The same shape as a statement's parameters, every value replaced: a
// mapping keeps its keys, a sequence of rows (executemany) its rows.
nb::object without_values(nb::handle params, bool row) {
    nb::str hidden("[hidden]");
    if (PyDict_Check(params.ptr())) {
        nb::dict names;
        for (auto [key, value] : nb::borrow<nb::dict>(params)) names[key] = hidden;
        return names;
    }
    const bool is_list = PyList_Check(params.ptr());
    if (is_list || PyTuple_Check(params.ptr())) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(params.ptr());
        nb::list items;
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::handle item = PySequence_Fast_GET_ITEM(params.ptr(), i);
            items.append(row ? nb::object(hidden) : without_values(item, true));
        }
        if (is_list) return items;
        PyObject* tuple = PyList_AsTuple(items.ptr());
        if (!tuple) throw nb::python_error();
        return nb::steal(tuple);
    }
    if (params.is_none()) return nb::none();
    return hidden;
}

}  // namespace

void hide_bound_values(nb::handle error) {
    nb::object statement_error = rt::import("sqlalchemy.exc").attr(VEMO_ID("StatementError"));
    int is_statement_error = PyObject_IsInstance(error.ptr(), statement_error.ptr());
    if (is_statement_error < 0) throw nb::python_error();
    if (!is_statement_error) return;
    error.attr(VEMO_ID("hide_parameters")) = true;
    error.attr(VEMO_ID("params")) = without_values(error.attr(VEMO_ID("params")), false);
}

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
    bool returned = false;
    auto guarded = [&](nb::handle session) -> nb::object {
        try {
            nb::object result = body(context, session);
            returned = true;
            return result;
        } catch (nb::python_error& e) {
            map_error(e, module, clauses);
        } catch (...) {
            rt::translate_current_exception();
            nb::python_error e;
            map_error(e, module, clauses);
        }
    };
    nb::object manager = repository.attr(VEMO_ID("db"))();
    try {
        // Closing rolls back what is left open, on a connection the database
        // may have dropped meanwhile. When the body has raised, its (mapped)
        // error is what the caller gets, not that of the rollback.
        return rt::with_block(manager, rt::ExitError::KeepsBodyError, guarded);
    } catch (nb::python_error& e) {
        // Taking and entering the session are outside the clauses.
        if (!returned) throw;
        // The body returned but closing the session failed: a database error
        // of the call like any other, through the clause for any Exception.
        map_error(e, module, Clauses{});
    }
}

}  // namespace vemo::authentication
