/*
 * Builds Python calls through the vectorcall protocol for the tracing wrappers. make_kwnames
 * builds a tuple of interned keyword names once, and call_kw and call_fn_kw pass positional values
 * followed by keyword values in one flat C array, with the names tuple marking which trailing
 * values are keywords. Both route to one helper that makes a method call by name when a receiver
 * is given and a plain function call otherwise.
 */
#include "vemo_core/telemetry/opentelemetry/instrument/calls.h"

#include <vector>

namespace vemo::telemetry {

PyObject* make_kwnames(std::initializer_list<const char*> names) {
    // The tuple is filled in place. If interning fails partway, Py_DECREF releases the tuple
    // together with the names already stored in it.
    PyObject* tuple = PyTuple_New((Py_ssize_t)names.size());
    if (!tuple) throw nb::python_error();
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* text = PyUnicode_InternFromString(name);
        if (!text) {
            Py_DECREF(tuple);
            throw nb::python_error();
        }
        // PyTuple_SET_ITEM takes over the reference returned by PyUnicode_InternFromString, so
        // text needs no decref here.
        PyTuple_SET_ITEM(tuple, i++, text);
    }
    return tuple;  // kept for the life of the process, like an interned name
}

namespace {

nb::object vectorcall(nb::handle fn_or_name, nb::handle self,
                      std::initializer_list<nb::handle> positional,
                      std::initializer_list<nb::handle> keyword, nb::handle kwnames) {
    std::vector<PyObject*> argv;
    argv.reserve(2 + positional.size() + keyword.size());
    // With PY_VECTORCALL_ARGUMENTS_OFFSET the callee may temporarily overwrite the slot before the
    // arguments it receives, for example to prepend a bound self, without copying the array. This
    // empty slot provides that room.
    argv.push_back(nullptr);  // the slot vectorcall may borrow
    if (self.is_valid()) argv.push_back(self.ptr());
    for (nb::handle h : positional) argv.push_back(h.ptr());
    for (nb::handle h : keyword) argv.push_back(h.ptr());
    // nargs counts only positional entries, self included. The trailing keyword values are counted
    // by the length of kwnames, which must therefore equal keyword.size(). Example: self, two
    // positional and one keyword give [null, self, p1, p2, k1] with nargs 3.
    size_t nargs = (self.is_valid() ? 1 : 0) + positional.size();
    // With a receiver, fn_or_name is a method name and the array starts at the receiver; without
    // one, it is the callable itself.
    PyObject* out =
        self.is_valid()
            ? PyObject_VectorcallMethod(fn_or_name.ptr(), argv.data() + 1,
                                        nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr())
            : PyObject_Vectorcall(fn_or_name.ptr(), argv.data() + 1,
                                  nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

}  // namespace

nb::object call_kw(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> positional,
                   std::initializer_list<nb::handle> keyword, nb::handle kwnames) {
    return vectorcall(name, obj, positional, keyword, kwnames);
}

nb::object call_fn_kw(nb::handle fn, std::initializer_list<nb::handle> positional,
                      std::initializer_list<nb::handle> keyword, nb::handle kwnames) {
    return vectorcall(fn, nb::handle(), positional, keyword, kwnames);
}

}  // namespace vemo::telemetry
