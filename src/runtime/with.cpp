// The with statement (see with.h).
#include "runtime/with.h"

namespace vemo::rt {

namespace {

// A special method as the with statement finds it: on the object's type,
// bound to the object. A method descriptor (a plain function included) is
// kept unbound and called with the object first, which is what binding it
// would do, without making a bound method.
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

// __exit__(type, value, traceback) for the error on its way out, with that
// error as the exception being handled; true when the manager swallows it.
bool exit_swallows(const Special& exit, nb::python_error& e) {
    Handling handling(e.value());
    PyObject* value = e.value().ptr();
    nb::object traceback = nb::steal(PyException_GetTraceback(value));
    nb::object verdict = nb::steal(exit.call(reinterpret_cast<PyObject*>(Py_TYPE(value)), value,
                                             traceback ? traceback.ptr() : Py_None));
    if (!verdict) throw nb::python_error();
    return truthy(verdict);
}

}  // namespace

nb::object run_with(nb::handle manager, const KnownManager* known, WithBody body, void* context,
                    ExitError exit_error) {
    PyTypeObject* type = Py_TYPE(manager.ptr());
    const bool is_known = known && reinterpret_cast<PyObject*>(type) == known->type;
    Special enter = is_known ? Special(manager, known->enter) : Special(manager, VEMO_ID("__enter__"));
    if (!enter.found()) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     type->tp_name);
        throw nb::python_error();
    }
    Special exit = is_known ? Special(manager, known->exit) : Special(manager, VEMO_ID("__exit__"));
    if (!exit.found()) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol "
                     "(missed __exit__ method)",
                     type->tp_name);
        throw nb::python_error();
    }
    nb::object value = nb::steal(enter.call());
    if (!value) throw nb::python_error();

    nb::object result;
    try {
        result = body(context, value);
    } catch (...) {
        translate_current_exception();
        nb::python_error e;
        bool swallowed;
        try {
            swallowed = exit_swallows(exit, e);
        } catch (nb::python_error& exit_failed) {
            if (exit_error == ExitError::KeepsBodyError && exit_failed.matches(PyExc_Exception))
                throw e;
            throw;
        }
        if (!swallowed) throw e;
        return nb::none();
    }
    PyObject* self = manager.ptr();
    nb::object done = nb::steal(is_known ? PyObject_Vectorcall(known->plain_exit, &self, 1, nullptr)
                                         : exit.call(Py_None, Py_None, Py_None));
    if (!done) throw nb::python_error();
    return result;
}

}  // namespace vemo::rt
