/*
 * Builds Python exceptions from C++ and carries them through C++ as nb::python_error. Each raise
 * helper creates the exception object, sets it as the interpreter's error indicator and then
 * throws nb::python_error, which takes that indicator over. translate_current_exception goes the
 * other way at an interpreter boundary, turning whatever C++ exception is in flight back into a
 * set Python error.
 */
#include "runtime/errors.h"

#include <exception>
#include <new>

namespace vemo::rt {

namespace {

// The message as Python text, all of it (a NUL inside included).
nb::object message_text(const std::string& message) {
    // Passing the size keeps a NUL byte inside the message as part of the text. Invalid UTF-8
    // makes the decode fail, and that decode error is what gets thrown.
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size());
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

}  // namespace

void raise(nb::handle type, const std::string& message) { raise(type, message_text(message)); }

void raise(nb::handle type, nb::handle message) {
    // The exception is built by calling the class with the message as its one argument. If that
    // constructor fails, its own error is thrown instead.
    nb::object exc = nb::steal(PyObject_CallOneArg(type.ptr(), message.ptr()));
    if (!exc) throw nb::python_error();
    raise_object(exc);
}

void raise_object(nb::handle exc) {
    // An instance is set with its own class as the type. A class is passed alone with no value, so
    // the interpreter instantiates it with no arguments when the error is normalised.
    PyErr_SetObject(PyExceptionInstance_Check(exc.ptr())
                        ? (PyObject*)Py_TYPE(exc.ptr())
                        : exc.ptr(),
                    PyExceptionInstance_Check(exc.ptr()) ? exc.ptr() : nullptr);
    // nb::python_error takes over the indicator just set, so the error lives in the thrown C++
    // object until it is restored at a boundary.
    throw nb::python_error();
}

void raise_object_from(nb::python_error& cause, nb::handle exc) {
    nb::object instance = nb::borrow(exc);
    if (!PyExceptionInstance_Check(exc.ptr())) {
        // A class is instantiated with no arguments first, because a cause and a context can only
        // be attached to an instance.
        instance = nb::steal(PyObject_CallNoArgs(exc.ptr()));
        if (!instance) throw nb::python_error();
    }
    nb::handle cause_value = cause.value();
    // `raise X from e` sets both the cause and the context, and hides the
    // context in tracebacks.
    PyException_SetCause(instance.ptr(), Py_NewRef(cause_value.ptr()));
    PyException_SetContext(instance.ptr(), Py_NewRef(cause_value.ptr()));
    // The indicator takes over the instance's reference and replaces any error set before.
    PyErr_SetRaisedException(instance.release().ptr());
    throw nb::python_error();
}

void raise_from(nb::python_error& cause, nb::handle type, const std::string& message) {
    raise_from(cause, type, message_text(message));
}

void raise_from(nb::python_error& cause, nb::handle type, nb::handle message) {
    nb::object exc = nb::steal(PyObject_CallOneArg(type.ptr(), message.ptr()));
    if (!exc) throw nb::python_error();
    raise_object_from(cause, exc);
}

void translate_current_exception() noexcept {
    try {
        // Rethrowing the in-flight exception lets the catch clauses pick a handler by C++ type.
        // nanobind's exception classes derive from std::exception, so they must be caught before
        // the generic std::exception clause.
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (nb::builtin_exception& e) {
        // An exception kind with no case below falls through to RuntimeError.
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::bad_cast&) {
        // An error already set on the indicator is kept. Only an empty indicator gets the generic
        // TypeError.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "could not convert a value to the expected type");
    } catch (std::exception& e) {
        PyErr_Format(PyExc_SystemError, "vemo_core internal error: %s", e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "vemo_core internal error: unknown C++ exception");
    }
}

}  // namespace vemo::rt
