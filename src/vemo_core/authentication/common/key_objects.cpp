// Building a uuid.UUID and a pydantic model without their interpreted
// constructors (see key_objects.h). Raw C API throughout: these are the
// measured hot paths of key parsing.
#include "vemo_core/authentication/common/key_objects.h"

#include "native/uuid_text.h"
#include "runtime/runtime.h"

namespace vemo::authentication {

namespace {

// Indices into the tuple built by uuid_originals; the order here must match its make_tuple order.
enum Original : Py_ssize_t { kUuidType, kUuidInit, kUuidStr, kSafeUnknown };

PyObject* original(nb::handle originals, Original which) {
    return PyTuple_GET_ITEM(originals.ptr(), which);
}

// object.__setattr__(obj, name, value) for a slot of `cls`: straight to the
// slot's descriptor, which is where object.__setattr__ ends up.
int set_slot(PyObject* obj, PyObject* cls, nb::handle name, PyObject* value) {
    // A slot member's descriptor writes the slot directly. This bypasses UUID.__setattr__, which
    // raises because UUID instances are immutable. Without such a descriptor, the generic setattr
    // is used.
    PyObject* slot = class_attr(cls, name);
    descrsetfunc set = slot ? Py_TYPE(slot)->tp_descr_set : nullptr;
    return set ? set(slot, obj, value) : PyObject_GenericSetAttr(obj, name.ptr(), value);
}

// {names[i]: values[i]} as a new dict.
PyObject* keyword_dict(PyObject* names, PyObject* const* values) {
    // On any failure the partly filled dict is released by its owner and null is returned with the
    // error set.
    nb::object dict = nb::steal(PyDict_New());
    if (!dict) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
        if (PyDict_SetItem(dict.ptr(), PyTuple_GET_ITEM(names, i), values[i]) < 0) return nullptr;
    return dict.release().ptr();
}

}  // namespace

// PyUnicode_AsUTF8AndSize fails for text with lone surrogates; the error is cleared so the caller
// sees only false. The view points into the str's cached UTF-8 and stays valid while text lives.
bool utf8_view(nb::handle text, std::string_view& out) {
    if (!PyUnicode_CheckExact(text.ptr())) return false;
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!utf8) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(utf8, static_cast<size_t>(n));
    return true;
}

// The end bound PY_SSIZE_T_MAX is clamped to the length. For example, "abc.def" with start 4 gives
// "def", and a start past the end gives "".
nb::object slice_from(nb::handle text, Py_ssize_t start) {
    if (PyUnicode_CheckExact(text.ptr()))
        return checked(PyUnicode_Substring(text.ptr(), start, PY_SSIZE_T_MAX));
    nb::object first = checked(PyLong_FromSsize_t(start));
    nb::object bounds = checked(PySlice_New(first.ptr(), nullptr, nullptr));
    return checked(PyObject_GetItem(text.ptr(), bounds.ptr()));
}

// Taken once, so a later reassignment of UUID.__init__ or UUID.__str__ no longer matches and the
// guards fall back to the ordinary call.
nb::object uuid_originals() {
    nb::object uuid = rt::import("uuid");
    nb::object type = uuid.attr("UUID");
    return nb::make_tuple(type, type.attr("__init__"), type.attr("__str__"),
                          uuid.attr("SafeUUID").attr("unknown"));
}

bool is_exact_uuid(nb::handle originals, nb::handle obj) {
    return Py_IS_TYPE(obj.ptr(), reinterpret_cast<PyTypeObject*>(original(originals, kUuidType)));
}

// Both the exact class and its __init__ found through the MRO must still be the originals.
// Patching __init__, or passing a subclass, disables the shortcut.
bool is_standard_uuid(nb::handle originals, PyObject* cls) {
    return cls == original(originals, kUuidType) &&
           class_attr(cls, VEMO_ID("__init__")) == original(originals, kUuidInit);
}

PyObject* new_uuid(nb::handle originals, const unsigned char* bytes) {
    PyObject* standard = original(originals, kUuidType);
    // The 16 bytes are read big-endian and unsigned, so the int lies in 0 to 2**128 - 1.
    nb::object number =
        nb::steal(PyLong_FromUnsignedNativeBytes(bytes, 16, Py_ASNATIVEBYTES_BIG_ENDIAN));
    if (!number) return nullptr;
    nb::object no_args = nb::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    // object's tp_new makes the instance without running UUID.__init__. Only the two slots below
    // are filled.
    nb::object uuid = nb::steal(
        PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(standard), no_args.ptr(), nullptr));
    if (!uuid) return nullptr;
    // If either slot write fails, the half-built uuid is dropped and null is returned with the
    // error set.
    if (set_slot(uuid.ptr(), standard, VEMO_ID("int"), number.ptr()) < 0 ||
        set_slot(uuid.ptr(), standard, VEMO_ID("is_safe"), original(originals, kSafeUnknown)) < 0)
        return nullptr;
    return uuid.release().ptr();
}

// Text that is not an exact ASCII str, or that parse_uuid_text rejects, is passed to cls(text).
// cls then parses it or raises as it always would.
PyObject* uuid_from_text(nb::handle originals, PyObject* cls, PyObject* text) {
    unsigned char bytes[16];
    if (is_standard_uuid(originals, cls) && exact_ascii(text) &&
        native::parse_uuid_text(ascii_view(text), bytes))
        return new_uuid(originals, bytes);
    return PyObject_CallOneArg(cls, text);
}

bool standard_uuid_text(nb::handle originals, nb::handle value, char* out) {
    if (!is_exact_uuid(originals, value)) return false;
    // The class's __str__ is checked through the MRO against the original before the text is
    // written natively.
    if (class_attr(original(originals, kUuidType), VEMO_ID("__str__")) != original(originals, kUuidStr))
        return false;
    nb::object number = nb::steal(PyObject_GetAttr(value.ptr(), VEMO_ID("int").ptr()));
    if (!number) throw nb::python_error();
    // Only an exact int is converted here; an int subclass returns false.
    if (!PyLong_CheckExact(number.ptr())) return false;
    unsigned char bytes[16];
    const Py_ssize_t needed = PyLong_AsNativeBytes(
        number.ptr(), bytes, sizeof(bytes),
        Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER | Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) PyErr_Clear();
    // A negative int fails the conversion, and needing more than 16 bytes means it is larger than
    // 128 bits. Either case returns false.
    if (needed < 0 || needed > static_cast<Py_ssize_t>(sizeof(bytes))) return false;
    native::uuid_text(bytes, out);
    return true;
}

PyObject* call_with_keywords(PyObject* cls, PyObject* names, PyObject* const* values) {
    // args[0] is left free for PY_VECTORCALL_ARGUMENTS_OFFSET, and the values start at args[1].
    // names must hold at most kMostKeywords entries, or the writes run past the array.
    PyObject* args[kMostKeywords + 1] = {nullptr};
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) args[i + 1] = values[i];
    // The call has zero positional arguments. Every value is passed as a keyword named by the
    // matching entry of names.
    return PyObject_Vectorcall(cls, args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names);
}

PyObject* validate_model(PyObject* cls, PyObject* names, PyObject* const* values) {
    // What __init__ reads as self.__pydantic_validator__: the class's.
    nb::object validator = nb::borrow(class_attr(cls, VEMO_ID("__pydantic_validator__")));
    if (!validator) return PyObject_GetAttr(cls, VEMO_ID("__pydantic_validator__").ptr());
    nb::object dict = nb::steal(keyword_dict(names, values));
    if (!dict) return nullptr;
    // The dict of keywords goes straight to the validator's validate_python, and its result is
    // returned.
    return PyObject_CallMethodOneArg(validator.ptr(), VEMO_ID("validate_python").ptr(), dict.ptr());
}

// Builds the instance and fills its state directly, with no validation. Any field missing from
// names is simply absent from __dict__.
PyObject* construct_model(PyObject* cls, PyObject* names, PyObject* const* values) {
    nb::object dict = nb::steal(keyword_dict(names, values));
    if (!dict) return nullptr;
    // Filled item by item: a set made from the tuple would allocate an iterator.
    nb::object fields_set = nb::steal(PySet_New(nullptr));
    if (!fields_set) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
        if (PySet_Add(fields_set.ptr(), PyTuple_GET_ITEM(names, i)) < 0) return nullptr;
    nb::object no_args = nb::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    nb::object model =
        nb::steal(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls), no_args.ptr(), nullptr));
    if (!model) return nullptr;
    // Generic setattr bypasses BaseModel.__setattr__ and its per-field validation. No extras and
    // no private attributes are recorded.
    if (PyObject_GenericSetAttr(model.ptr(), VEMO_ID("__dict__").ptr(), dict.ptr()) < 0 ||
        PyObject_GenericSetAttr(model.ptr(), VEMO_ID("__pydantic_fields_set__").ptr(),
                                fields_set.ptr()) < 0 ||
        PyObject_GenericSetAttr(model.ptr(), VEMO_ID("__pydantic_extra__").ptr(), Py_None) < 0 ||
        PyObject_GenericSetAttr(model.ptr(), VEMO_ID("__pydantic_private__").ptr(), Py_None) < 0)
        return nullptr;
    return model.release().ptr();
}

}  // namespace vemo::authentication
