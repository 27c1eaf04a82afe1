// `with manager: body()` for the log handlers' handle, run as the
// interpreter runs the statement, with a shortcut for the lock type that
// logging gives every handler.
#pragma once

#include "runtime/runtime.h"

namespace vemo::logger {

// A special method as the with statement finds it: on the object's type,
// bound to the object. A method descriptor is kept unbound and called with
// the object first, which is what binding it would do.
class Special {
  public:
    // A method descriptor already found on the object's type.
    Special(nb::handle obj, PyObject* descriptor)
        : obj_(obj), fn_(nb::borrow(descriptor)), unbound_(true) {}

    Special(nb::handle obj, nb::handle name) : obj_(obj) {
        PyObject* found = _PyType_LookupRef(Py_TYPE(obj.ptr()), name.ptr());
        if (!found) return;
        if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            fn_ = nb::steal(found);
            unbound_ = true;
            return;
        }
        descrgetfunc get = Py_TYPE(found)->tp_descr_get;
        if (!get) {
            fn_ = nb::steal(found);
            return;
        }
        PyObject* bound = get(found, obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
        Py_DECREF(found);
        if (!bound) throw nb::python_error();
        fn_ = nb::steal(bound);
    }
    bool found() const { return fn_.is_valid(); }

    // The call's result as a new reference, or null with the error set.
    PyObject* call(PyObject* a, PyObject* b, PyObject* c) const {
        PyObject* args[] = {obj_.ptr(), a, b, c};
        return unbound_ ? PyObject_Vectorcall(fn_.ptr(), args, 4, nullptr)
                        : PyObject_Vectorcall(fn_.ptr(), args + 1, 3, nullptr);
    }
    PyObject* call() const {
        PyObject* self = obj_.ptr();
        return unbound_ ? PyObject_Vectorcall(fn_.ptr(), &self, 1, nullptr)
                        : PyObject_CallNoArgs(fn_.ptr());
    }

  private:
    nb::handle obj_;
    nb::object fn_;
    bool unbound_ = false;
};

// A lock type whose methods cannot change (an immutable type such as
// _thread.RLock), with the method descriptors of its class: its __exit__
// with no error is its release, which takes no arguments to pack. All null
// or None when there is no such type.
struct KnownLock {
    PyObject* type;
    PyObject* enter;
    PyObject* exit;
    PyObject* release;
};

// `with manager: body()`: __enter__ and __exit__ found first (TypeError in
// the interpreter's words when either is missing), __exit__ called on every
// way out, with the error on its way out as the exception being handled,
// which it may swallow by returning a true value.
template <typename F>
void with_statement(nb::handle manager, const KnownLock& known, F&& body) {
    PyTypeObject* type = Py_TYPE(manager.ptr());
    const bool is_known = reinterpret_cast<PyObject*>(type) == known.type;
    Special enter = is_known ? Special(manager, known.enter) : Special(manager, VEMO_ID("__enter__"));
    if (!enter.found()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     type->tp_name);
        throw nb::python_error();
    }
    Special exit = is_known ? Special(manager, known.exit) : Special(manager, VEMO_ID("__exit__"));
    if (!exit.found()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol "
                     "(missed __exit__ method)",
                     type->tp_name);
        throw nb::python_error();
    }
    nb::object entered = nb::steal(enter.call());
    if (!entered) throw nb::python_error();
    try {
        body();
    } catch (...) {
        vemo::rt::translate_current_exception();
        nb::python_error e;
        PyObject* value = e.value().ptr();
        nb::object traceback = nb::steal(PyException_GetTraceback(value));
        // As in an except clause, so that an error of __exit__ (or of its
        // result's truth) gets this one as its __context__.
        PyObject* previous = PyErr_GetHandledException();
        PyErr_SetHandledException(value);
        PyObject* verdict = exit.call(reinterpret_cast<PyObject*>(Py_TYPE(value)), value,
                                      traceback ? traceback.ptr() : Py_None);
        const int swallowed = verdict ? PyObject_IsTrue(verdict) : -1;
        Py_XDECREF(verdict);
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        if (swallowed < 0) throw nb::python_error();
        if (!swallowed) throw e;
        return;
    }
    PyObject* self = manager.ptr();
    nb::object done = nb::steal(is_known ? PyObject_Vectorcall(known.release, &self, 1, nullptr)
                                         : exit.call(Py_None, Py_None, Py_None));
    if (!done) throw nb::python_error();
}

}  // namespace vemo::logger
