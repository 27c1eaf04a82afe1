// The objects a parsed key turns into, made without their interpreted
// constructors: a uuid.UUID from its 16 bytes and a pydantic model from its
// field values. Parsing a client's API key or a user's key is a per-request
// path on which UUID.__init__ and the keyword call into BaseModel.__init__
// cost more than all of the parsing; both key helpers use these.
//
// The functions below speak the C API and return a new reference, or null
// with the Python error set (no C++ exceptions: each costs microseconds on
// these paths). Each one stands in for an ordinary call only while the
// class or collaborator it stands in for is the original; the callers check
// that with the guards given here and otherwise make the ordinary call.
#pragma once

#include "runtime/py.h"

#include <string_view>

namespace vemo::authentication {

// True for an exact str of ASCII characters only.
inline bool exact_ascii(nb::handle obj) {
    return PyUnicode_CheckExact(obj.ptr()) && PyUnicode_IS_ASCII(obj.ptr());
}

// The characters of a str that is known to be ASCII.
inline std::string_view ascii_view(nb::handle text) {
    return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
            static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
}

// The UTF-8 of an exact str, or false (no error set) when it has none.
bool utf8_view(nb::handle text, std::string_view& out);

// text[start:]: an exact str is cut directly, anything else by its own
// __getitem__, as the slice would be (None, for one, raises TypeError). Errors
// are thrown.
nb::object slice_from(nb::handle text, Py_ssize_t start);

// What the MRO of `cls` holds under `name` (borrowed; null for nothing), from
// the interpreter's method cache: the guards compare it with the original.
inline PyObject* class_attr(PyObject* cls, nb::handle name) {
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name.ptr());
}

// The originals the uuid shortcuts check against and build with, taken once
// at import: (uuid.UUID, UUID.__init__, UUID.__str__, uuid.SafeUUID.unknown).
nb::object uuid_originals();

// True for an instance of exactly the standard uuid.UUID.
bool is_exact_uuid(nb::handle originals, nb::handle obj);

// True while `cls` is the standard uuid.UUID with its own __init__.
bool is_standard_uuid(nb::handle originals, PyObject* cls);

// The standard uuid.UUID of 16 big-endian bytes, made as UUID(text) makes
// it: its two slots set past the class's own __setattr__, is_safe unknown.
PyObject* new_uuid(nb::handle originals, const unsigned char* bytes);

// cls(text): through new_uuid for the standard class and the canonical text
// in an exact ASCII str; any other spelling, or a replaced class, takes the call.
PyObject* uuid_from_text(nb::handle originals, PyObject* cls, PyObject* text);

// The 36 characters str() gives for exactly a standard uuid.UUID whose
// __str__ is the original; false (no error set) for anything else. Reading
// value.int may run host code: its error is thrown.
bool standard_uuid_text(nb::handle originals, nb::handle value, char* out);

// cls(**{names[i]: values[i]}): the ordinary keyword call. `names` is a tuple
// of at most kMostKeywords str, `values` holds as many objects.
constexpr Py_ssize_t kMostKeywords = 8;
PyObject* call_with_keywords(PyObject* cls, PyObject* names, PyObject* const* values);

// What pydantic's BaseModel.__init__ makes of those keywords, asked of the
// class's validator directly: the same validation, without the keyword
// dictionary's trip through a Python frame. For a class whose __init__ is
// BaseModel.__init__.
PyObject* validate_model(PyObject* cls, PyObject* names, PyObject* const* values);

// What pydantic's model_construct makes when `names` are all of the model's
// fields, given values that its validation would keep as they are: no
// validation at all. For a class whose fields the caller knows.
PyObject* construct_model(PyObject* cls, PyObject* names, PyObject* const* values);

// The result of one of the above as an owned object, or the Python error thrown.
inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

}  // namespace vemo::authentication
