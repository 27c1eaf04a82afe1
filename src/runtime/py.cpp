#include "runtime/py.h"

#include "runtime/errors.h"

namespace vemo::rt {

nb::object import(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object import_from(const char* module, const char* name) {
    nb::object mod = import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // As the import statement does: a submodule of that name, if one exists.
    std::string full = std::string(module) + "." + name;
    PyObject* sub = PyImport_ImportModule(full.c_str());
    if (sub) {
        Py_DECREF(sub);
        value = PyObject_GetAttrString(mod.ptr(), name);
        if (value) return nb::steal(value);
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_ImportError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object exc = nb::steal(PyObject_CallFunction(
        PyExc_ImportError, "s",
        ("cannot import name '" + std::string(name) + "' from '" + module + "'").c_str()));
    if (!exc) throw nb::python_error();
    exc.attr("name") = nb::str(module);
    raise_object(exc);
}

void set_doc(nb::handle module, const char* doc) {
    module.attr(VEMO_ID("__doc__")) = nb::str(doc);
}

nb::list str_list(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* s : items) out.append(nb::str(s));
    return out;
}

void set_all(nb::handle module, std::initializer_list<const char*> names) {
    module.attr(VEMO_ID("__all__")) = str_list(names);
}

RecursionGuard::RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

nb::object environ_get(nb::handle key) {
    nb::object environ = import("os").attr(VEMO_ID("environ"));
    nb::object value = environ.attr(VEMO_ID("get"))(key);
    if (value.is_none()) return nb::object();
    return value;
}

}  // namespace vemo::rt
