// vemo_core.authentication.common.base64_helper: the text encoding of the id
// and name segments of API keys and user keys. URL-safe base64 without
// padding, so a segment never holds the key's "." delimiter nor ends in "=".
#include "vemo_core/authentication/common/base64_helper.h"

#include "native/base64url.h"
#include "native/uuid_text.h"
#include "runtime/runtime.h"

#include <string>

namespace vemo::authentication {

void raise_base64_error(const native::LenientBase64Decoder& decoder) {
    nb::object error = rt::import("binascii").attr("Error");
    if (decoder.status() == native::Base64Status::OneExtraCharacter)
        rt::raise(error, "Invalid base64-encoded string: number of data characters (" +
                             std::to_string(decoder.data_characters()) +
                             ") cannot be 1 more than a multiple of 4");
    rt::raise(error, "Incorrect padding");
}

}  // namespace vemo::authentication

namespace {

using namespace vemo;
using namespace vemo::rt;

nb::object encode_utf8(const char* utf8, size_t n) {
    const size_t size = native::base64url_encoded_length(n, false);
    nb::object out = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
    if (!out) throw nb::python_error();
    native::base64url_encode(reinterpret_cast<const unsigned char*>(utf8), n,
                             reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr())), false);
    return out;
}

// Key ids are UUIDs, whose str() is slow Python code; for an exact uuid.UUID
// whose __str__ is still the standard one, its text is written here from
// `int`. Returns false (nothing written) whenever that cannot be done exactly.
bool uuid_text(PyObject* value, nb::handle known, char* out) {
    PyObject* uuid_type = PyTuple_GET_ITEM(known.ptr(), 0);
    if (Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(uuid_type)) return false;
    PyObject* str_method = PyObject_GetAttr(uuid_type, VEMO_ID("__str__").ptr());
    if (!str_method) throw nb::python_error();
    const bool standard = str_method == PyTuple_GET_ITEM(known.ptr(), 1);
    Py_DECREF(str_method);
    if (!standard) return false;
    PyObject* number = PyObject_GetAttr(value, VEMO_ID("int").ptr());
    if (!number) {
        PyErr_Clear();
        return false;
    }
    unsigned char bytes[16];
    Py_ssize_t needed = -1;
    if (PyLong_CheckExact(number))
        needed = PyLong_AsNativeBytes(number, bytes, sizeof(bytes),
                                      Py_ASNATIVEBYTES_BIG_ENDIAN |
                                          Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
                                          Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    Py_DECREF(number);
    if (needed < 0) PyErr_Clear();
    if (needed < 0 || needed > static_cast<Py_ssize_t>(sizeof(bytes))) return false;
    native::uuid_text(bytes, out);
    return true;
}

nb::object encode_base64(Args& a) {
    PyObject* value = a[0].ptr();
    if (!PyUnicode_CheckExact(value)) {
        char text[native::kUuidTextLength];
        if (uuid_text(value, a.data(), text)) return encode_utf8(text, sizeof(text));
    }
    nb::object text;
    if (PyUnicode_CheckExact(value)) {
        text = nb::borrow(value);
    } else {
        text = nb::steal(PyObject_Str(value));
        if (!text) throw nb::python_error();
    }
    // Strictly, as str.encode() does: text without a UTF-8 form raises.
    std::string_view utf8 = utf8_of(text);
    return encode_utf8(utf8.data(), utf8.size());
}

// Decodes an exact str followed by `pad` "=" characters.
nb::object decode_padded(PyObject* text, size_t pad) {
    if (!PyUnicode_IS_ASCII(text))
        raise(PyExc_ValueError, "string argument should contain only ASCII characters");
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    authentication::ScratchBuffer buf(native::base64_decoded_capacity(n + pad));
    native::LenientBase64Decoder decoder(buf.data());
    if (!decoder.feed(PyUnicode_1BYTE_DATA(text), n)) decoder.feed(std::string_view("====", pad));
    if (decoder.status() != native::Base64Status::Ok) authentication::raise_base64_error(decoder);
    PyObject* out = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(buf.data()),
                                         static_cast<Py_ssize_t>(decoder.size()), "strict");
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

nb::object decode_base64(Args& a) {
    PyObject* value = a[0].ptr();
    // Four "=" when the length is a multiple of four (the lenient decoder
    // ignores the surplus), else what completes the last group.
    if (PyUnicode_CheckExact(value))
        return decode_padded(value, 4 - static_cast<size_t>(PyUnicode_GET_LENGTH(value)) % 4);
    // Anything else goes through the same operations on the host's objects,
    // so it fails (or succeeds) exactly as the text operations would. What
    // comes back already holds its padding.
    const Py_ssize_t n = PyObject_Length(value);
    if (n < 0) throw nb::python_error();
    nb::object padding = nb::str("====", static_cast<size_t>(4 - n % 4));
    nb::object padded = nb::steal(PyNumber_Add(value, padding.ptr()));
    if (!padded) throw nb::python_error();
    if (PyUnicode_CheckExact(padded.ptr())) return decode_padded(padded.ptr(), 0);
    nb::object raw = a.data().attr(VEMO_ID("base64")).attr(VEMO_ID("urlsafe_b64decode"))(padded);
    return raw.attr("decode")("utf-8");
}

void exec(nb::handle m) {
    set_doc(m, "URL-safe base64 helpers for the segments of API keys and user keys.");
    m.attr("base64") = import("base64");
    nb::object any = import("typing").attr("Any");
    m.attr("Any") = any;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object uuid_type = import("uuid").attr("UUID");
    nb::object uuid_known = nb::make_tuple(uuid_type, uuid_type.attr("__str__"));

    m.attr("encode_base64") =
        FunctionBuilder("encode_base64", encode_base64)
            .doc("Encode the text form of a value as URL-safe base64 without padding.\n\n"
                 "Args:\n"
                 "    to_encode: The value; its str() is encoded as UTF-8.\n\n"
                 "Returns:\n"
                 "    The encoding, with the trailing \"=\" removed.")
            .module(m.attr("__name__"))
            .data(uuid_known)
            .param("to_encode").ann(any)
            .returns(str_t)
            .build();
    m.attr("decode_base64") =
        FunctionBuilder("decode_base64", decode_base64)
            .doc("Decode URL-safe base64 text without padding back to text.\n\n"
                 "Args:\n"
                 "    to_decode: The encoding made by encode_base64.\n\n"
                 "Returns:\n"
                 "    The decoded UTF-8 text.\n\n"
                 "Raises:\n"
                 "    ValueError: The text is not ASCII, not base64 or not UTF-8 once decoded.")
            .module(m.attr("__name__"))
            .data(m)
            .param("to_decode").ann(str_t)
            .returns(str_t)
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.common.base64_helper", exec)
