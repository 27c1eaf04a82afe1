// Tools the JSON helpers share for walking host data: instance tests,
// iteration that reads exact lists and dictionaries directly, and the
// conversions a walk calls per node.
//
// A walk may run host code (properties, __eq__, isoformat, ...) that changes
// the structure being walked, so every element is held by a strong
// reference while it is used, and iteration re-reads sizes as the
// interpreter's own iterators do.
#pragma once

#include "runtime/runtime.h"

#include <memory>
#include <vector>

namespace vemo::helpers {

// A new reference from a C-API call, or the pending Python error thrown.
inline nb::object ref(PyObject* p) {
    if (!p) throw nb::python_error();
    return nb::steal(p);
}

inline void check(int status) {
    if (status < 0) throw nb::python_error();
}

// Builtin types whose instances report their real class as __class__ and
// carry no __dict__, so neither needs asking.
inline bool is_plain_builtin(PyTypeObject* t) {
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyBool_Type || t == Py_TYPE(Py_None) || t == &PyDict_Type ||
           t == &PyList_Type || t == &PyTuple_Type || t == &PyBytes_Type ||
           t == &PyByteArray_Type || t == &PySet_Type || t == &PyFrozenSet_Type ||
           t == &PyComplex_Type;
}

// isinstance() on one object, for several classes in a row. Like the
// interpreter it also accepts the class the object's __class__ names
// (proxies and mocks rely on that); that attribute is looked up at most
// once per object, and never for plain builtins.
class Instance {
  public:
    explicit Instance(PyObject* obj) : obj_(obj) {}

    // For a class whose metaclass is `type` (all builtins, datetime).
    bool of(PyTypeObject* cls) {
        if (Py_TYPE(obj_) == cls || PyType_IsSubtype(Py_TYPE(obj_), cls)) return true;
        PyTypeObject* claimed = claimed_class();
        return claimed && PyType_IsSubtype(claimed, cls);
    }

    // For any class object; a metaclass with its own __instancecheck__
    // (pydantic's, abc's) is asked through the interpreter.
    bool of(PyObject* cls) {
        if (PyType_CheckExact(cls)) return of(reinterpret_cast<PyTypeObject*>(cls));
        int r = PyObject_IsInstance(obj_, cls);
        check(r);
        return r != 0;
    }

  private:
    PyTypeObject* claimed_class() {
        if (!looked_up_) {
            looked_up_ = true;
            if (!is_plain_builtin(Py_TYPE(obj_))) {
                PyObject* cls = nullptr;
                check(PyObject_GetOptionalAttr(obj_, VEMO_ID("__class__").ptr(), &cls));
                claimed_ = nb::steal(cls);
            }
        }
        PyObject* c = claimed_.ptr();
        if (!c || c == reinterpret_cast<PyObject*>(Py_TYPE(obj_)) || !PyType_Check(c))
            return nullptr;
        return reinterpret_cast<PyTypeObject*>(c);
    }

    PyObject* obj_;
    nb::object claimed_;
    bool looked_up_ = false;
};

// hasattr(obj, "__dict__"): only AttributeError means absent.
inline bool has_attribute_dict(PyObject* obj) {
    if (is_plain_builtin(Py_TYPE(obj))) return false;
    int r = PyObject_HasAttrWithError(obj, VEMO_ID("__dict__").ptr());
    check(r);
    return r != 0;
}

// `for x in seq`: exact lists and tuples are read in place (a list's size
// is re-read at every step, as its iterator does), anything else through
// the iterator protocol. `seq` must outlive the iteration.
class Elements {
  public:
    explicit Elements(PyObject* seq) : seq_(seq) {
        if (PyList_CheckExact(seq)) mode_ = List;
        else if (PyTuple_CheckExact(seq)) mode_ = Tuple;
        else iter_ = ref(PyObject_GetIter(seq));
    }

    // The next element, or an empty object at the end.
    nb::object next() {
        switch (mode_) {
            case List:
                if (i_ >= PyList_GET_SIZE(seq_)) return {};
                return nb::borrow(PyList_GET_ITEM(seq_, i_++));
            case Tuple:
                if (i_ >= PyTuple_GET_SIZE(seq_)) return {};
                return nb::borrow(PyTuple_GET_ITEM(seq_, i_++));
            case Iterator: break;
        }
        PyObject* item = PyIter_Next(iter_.ptr());
        if (!item && PyErr_Occurred()) throw nb::python_error();
        return nb::steal(item);
    }

  private:
    enum Mode { List, Tuple, Iterator };
    PyObject* seq_;
    Mode mode_ = Iterator;
    Py_ssize_t i_ = 0;
    nb::object iter_;
};

// `for key, value in d.items()`: an exact dict is read in place (and, as
// its iterator does, refuses to go on after its size changed); anything
// else has its own items() called, so subclasses that reorder or filter
// (OrderedDict) are honoured.
class Items {
  public:
    explicit Items(PyObject* d) : d_(d) {
        if (PyDict_CheckExact(d)) {
            size_ = PyDict_GET_SIZE(d);
        } else {
            nb::object items = ref(PyObject_CallMethodNoArgs(d, VEMO_ID("items").ptr()));
            iter_ = ref(PyObject_GetIter(items.ptr()));
        }
    }

    bool next(nb::object& key, nb::object& value);

  private:
    PyObject* d_;
    Py_ssize_t pos_ = 0;
    Py_ssize_t size_ = -1;
    nb::object iter_;
};

// camel_to_snake_case of one key: a new reference to an exact str (the
// argument itself when nothing changes); TypeError for anything but text.
nb::object snake_case(PyObject* text);

// The walks behind the module's functions; each returns a new reference.
nb::object convert_keys(PyObject* data);
nb::object merge(PyObject* d1, PyObject* d2);
nb::object value_by_path(PyObject* data, PyObject* path);
void set_by_path(PyObject* target, PyObject* path, PyObject* value);
nb::object get_value(PyObject* obj, PyObject* key);
bool has_value(PyObject* obj, PyObject* key);
// to_dict, with the two classes it tests for looked up by the caller.
nb::object plain_data(PyObject* obj, PyObject* datetime_cls, PyObject* model_cls);

// Filtering by dot-notation field paths. An empty result means that none
// of the fields is present in a plain value (the module's _NOT_FOUND).
nb::object filter_value(PyObject* value, PyObject* fields);
// _group_fields_by_key: {first segment: (include_whole, [sub-paths])}.
nb::object group_fields_by_key(PyObject* fields);

}  // namespace vemo::helpers
