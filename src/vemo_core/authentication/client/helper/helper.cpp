// vemo_core.authentication.client.helper.helper: ClientHelper, the one place
// that makes client secrets and builds and parses API keys.
//
// An API key is "sk-client-" + the key-segment base64 of the client's id +
// "." + that of its name + "." + the secret as stored. Parsing reads the id
// and the secret back; whether they name a stored, active client is for the
// callers to decide. Every failure to parse is an InvalidClientException.
#include "native/api_key.h"
#include "native/uuid_text.h"
#include "runtime/runtime.h"

#include <string_view>

namespace {

using namespace vemo;
using namespace vemo::rt;

// Slots of the functions' data tuple.
enum Data : Py_ssize_t {
    kModule,       // this module: collaborators are its attributes, read at each call
    kUuidType,     // the standard uuid.UUID, and its __init__, for the fast id path
    kUuidInit,
    kSafeUnknown,  // uuid.SafeUUID.unknown, what UUID(text) records as is_safe
    kDataSize,
};

nb::handle data_item(Args& a, Data slot) { return PyTuple_GET_ITEM(a.data().ptr(), slot); }

nb::object module_attr(Args& a, nb::handle name) {
    return data_item(a, kModule).attr(name);
}

nb::object call1(nb::handle fn, nb::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object item(nb::handle sequence, Py_ssize_t i) {
    if (PyList_CheckExact(sequence.ptr()) && i < PyList_GET_SIZE(sequence.ptr()))
        return nb::borrow(PyList_GET_ITEM(sequence.ptr(), i));
    nb::object index = nb::steal(PyLong_FromSsize_t(i));
    PyObject* r = PyObject_GetItem(sequence.ptr(), index.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

bool exact_ascii(nb::handle obj) {
    return PyUnicode_CheckExact(obj.ptr()) && PyUnicode_IS_ASCII(obj.ptr());
}

std::string_view ascii_view(nb::handle s) {
    return {reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s.ptr())),
            static_cast<size_t>(PyUnicode_GET_LENGTH(s.ptr()))};
}

// ---------------------------------------------------------------- secrets

nb::object generate_secret(Args& a) {
    nb::object secrets = module_attr(a, VEMO_ID("secrets"));
    return call_method(secrets, VEMO_ID("token_urlsafe"), a[0].attr(VEMO_ID("API_KEY_LENGTH")));
}

// ------------------------------------------------------------------ build

// self.API_KEY_PREFIX + self.DELIMITER.join(
//     [encode_base64(client.id), encode_base64(client.name), client.secret])
nb::object build_api_key(Args& a) {
    nb::handle self = a[0], client = a[1];
    nb::object prefix = self.attr(VEMO_ID("API_KEY_PREFIX"));
    nb::object delimiter = self.attr(VEMO_ID("DELIMITER"));
    nb::object encode = module_attr(a, VEMO_ID("encode_base64"));
    nb::object id_segment = call1(encode, client.attr(VEMO_ID("id")));
    nb::object name_segment = call1(encode, client.attr(VEMO_ID("name")));
    nb::object secret = client.attr(VEMO_ID("secret"));

    // Keys are ASCII throughout in practice: one allocation, written natively.
    if (exact_ascii(prefix) && exact_ascii(delimiter) && PyUnicode_GET_LENGTH(delimiter.ptr()) == 1 &&
        exact_ascii(id_segment) && exact_ascii(name_segment) && exact_ascii(secret)) {
        const std::string_view p = ascii_view(prefix), i = ascii_view(id_segment),
                               n = ascii_view(name_segment), s = ascii_view(secret);
        const size_t size = native::api_key_length(p, i, n, s);
        nb::object key = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127));
        if (!key) throw nb::python_error();
        native::compose_api_key(p, i, n, s, ascii_view(delimiter)[0],
                                reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(key.ptr())));
        return key;
    }
    nb::object segments = nb::steal(PyList_New(3));
    if (!segments) throw nb::python_error();
    PyList_SET_ITEM(segments.ptr(), 0, id_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 1, name_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 2, secret.release().ptr());
    nb::object joined = call_method(delimiter, VEMO_ID("join"), segments);
    PyObject* key = PyNumber_Add(prefix.ptr(), joined.ptr());
    if (!key) throw nb::python_error();
    return nb::steal(key);
}

// ------------------------------------------------------------------ parse

// api_key[len(self.API_KEY_PREFIX):].split(self.DELIMITER), and at least three
// pieces. The prefix itself is not compared: only its length counts.
nb::object segmentize(Args& a) {
    nb::handle self = a[0], api_key = a[1];
    nb::object prefix = self.attr(VEMO_ID("API_KEY_PREFIX"));
    const Py_ssize_t skip = PyUnicode_CheckExact(prefix.ptr()) ? PyUnicode_GET_LENGTH(prefix.ptr())
                                                               : PyObject_Length(prefix.ptr());
    if (skip < 0) throw nb::python_error();

    nb::object rest;
    if (PyUnicode_CheckExact(api_key.ptr())) {
        rest = nb::steal(PyUnicode_Substring(api_key.ptr(), skip, PY_SSIZE_T_MAX));
    } else {
        // Anything else is cut by its own __getitem__, as the slice would be
        // (None, for one, raises TypeError here).
        nb::object start = nb::steal(PyLong_FromSsize_t(skip));
        if (!start) throw nb::python_error();
        nb::object slice = nb::steal(PySlice_New(start.ptr(), nullptr, nullptr));
        if (!slice) throw nb::python_error();
        rest = nb::steal(PyObject_GetItem(api_key.ptr(), slice.ptr()));
    }
    if (!rest) throw nb::python_error();

    nb::object delimiter = self.attr(VEMO_ID("DELIMITER"));
    nb::object segments;
    if (PyUnicode_CheckExact(rest.ptr()) && PyUnicode_Check(delimiter.ptr())) {
        segments = nb::steal(PyUnicode_Split(rest.ptr(), delimiter.ptr(), -1));
        if (!segments) throw nb::python_error();
    } else {
        segments = call_method(rest, VEMO_ID("split"), delimiter);
    }
    const Py_ssize_t count = PyList_CheckExact(segments.ptr()) ? PyList_GET_SIZE(segments.ptr())
                                                               : PyObject_Length(segments.ptr());
    if (count < 0) throw nb::python_error();
    if (count < 3)
        raise_object(call1(data_item(a, kModule).attr(VEMO_ID("InvalidClientException")),
                           nb::str("Invalid API Key.")));
    return segments;
}

// UUID(text). The standard class spends most of a key's parse on the
// canonical spelling; that one is built here with the same two slots the
// constructor sets. Any other spelling, or a replaced class, takes the call.
nb::object parse_uuid(Args& a, nb::handle text) {
    nb::object uuid_type = module_attr(a, VEMO_ID("UUID"));
    nb::handle standard = data_item(a, kUuidType);
    unsigned char bytes[16];
    if (uuid_type.is(standard) && exact_ascii(text) &&
        native::parse_uuid_text(ascii_view(text), bytes) &&
        standard.attr(VEMO_ID("__init__")).is(data_item(a, kUuidInit))) {
        PyObject* value = PyLong_FromUnsignedNativeBytes(bytes, sizeof(bytes),
                                                         Py_ASNATIVEBYTES_BIG_ENDIAN);
        if (!value) throw nb::python_error();
        nb::object number = nb::steal(value);
        nb::object empty = nb::steal(PyTuple_New(0));
        nb::object uuid = nb::steal(PyBaseObject_Type.tp_new(
            reinterpret_cast<PyTypeObject*>(standard.ptr()), empty.ptr(), nullptr));
        if (!uuid) throw nb::python_error();
        // object.__setattr__, as the constructor does past its own __setattr__.
        if (PyObject_GenericSetAttr(uuid.ptr(), VEMO_ID("int").ptr(), number.ptr()) < 0 ||
            PyObject_GenericSetAttr(uuid.ptr(), VEMO_ID("is_safe").ptr(),
                                    data_item(a, kSafeUnknown).ptr()) < 0)
            throw nb::python_error();
        return uuid;
    }
    return call1(uuid_type, text);
}

nb::object to_client(Args& a) {
    nb::handle self = a[0], api_key = a[1];
    try {
        nb::object segments = call_method(self, VEMO_ID("_segmentize"), api_key);
        nb::object decode = module_attr(a, VEMO_ID("decode_base64"));
        nb::object id_text = call1(decode, item(segments, 0));
        nb::object name = call1(decode, item(segments, 1));
        nb::object secret = item(segments, 2);
        nb::object id = parse_uuid(a, id_text);
        nb::object client_basic = module_attr(a, VEMO_ID("ClientBasic"));
        PyObject* args[] = {nullptr, id.ptr(), name.ptr(), secret.ptr()};
        nb::object kwnames = nb::make_tuple(VEMO_ID("id"), VEMO_ID("name"), VEMO_ID("secret"));
        PyObject* r = PyObject_Vectorcall(client_basic.ptr(), args + 1,
                                          0 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr());
        if (!r) throw nb::python_error();
        return nb::steal(r);
    } catch (nb::python_error& e) {
        nb::object invalid = module_attr(a, VEMO_ID("InvalidClientException"));
        // The too-short key's own exception travels unchanged; everything
        // else becomes one, worded as the underlying error, with it as cause.
        if (e.matches(invalid) || !e.matches(PyExc_Exception)) throw;
        nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
        if (!text) throw nb::python_error();
        raise_object_from(e, call1(invalid, text));
    }
}

void exec(nb::handle m) {
    set_doc(m, "Client helper functions: client secrets and API keys.");
    nb::object uuid_module = import("uuid");
    nb::object uuid_type = uuid_module.attr("UUID");
    m.attr("secrets") = import("secrets");
    m.attr("UUID") = uuid_type;
    nb::object client_basic =
        import_from("vemo_core.authentication.client.repository.models", "ClientBasic");
    m.attr("ClientBasic") = client_basic;
    m.attr("encode_base64") =
        import_from("vemo_core.authentication.common.base64_helper", "encode_base64");
    m.attr("decode_base64") =
        import_from("vemo_core.authentication.common.base64_helper", "decode_base64");
    m.attr("InvalidClientException") = import_from("vemo_core.exception", "InvalidClientException");

    nb::object data = nb::steal(PyTuple_New(kDataSize));
    if (!data) throw nb::python_error();
    PyTuple_SET_ITEM(data.ptr(), kModule, nb::borrow(m).release().ptr());
    PyTuple_SET_ITEM(data.ptr(), kUuidType, uuid_type.inc_ref().ptr());
    PyTuple_SET_ITEM(data.ptr(), kUuidInit, nb::object(uuid_type.attr("__init__")).release().ptr());
    PyTuple_SET_ITEM(data.ptr(), kSafeUnknown,
                     nb::object(uuid_module.attr("SafeUUID").attr("unknown")).release().ptr());

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object str_list_t = nb::borrow((PyObject*)&PyList_Type)[str_t];
    m.attr("ClientHelper") =
        ClassBuilder("ClientHelper", m)
            .doc("Client helper functions.")
            .attr("API_KEY_PREFIX", nb::str("sk-client-"))
            .attr("API_KEY_LENGTH", nb::int_(32))
            .attr("DELIMITER", nb::str("."))
            .method(FunctionBuilder("generate_secret", generate_secret)
                        .doc("Generate a new client secret.\n\n"
                             "Returns:\n"
                             "    API_KEY_LENGTH random bytes as URL-safe base64 text.")
                        .data(data)
                        .param("self")
                        .returns(str_t))
            .method(FunctionBuilder("build_api_key", build_api_key)
                        .doc("Build the API key of a client.\n\n"
                             "Args:\n"
                             "    client: The client; its id, name and secret are read.\n\n"
                             "Returns:\n"
                             "    The prefix, then the encoded id, the encoded name and the\n"
                             "    secret joined by the delimiter.")
                        .data(data)
                        .param("self")
                        .param("client").ann(client_basic)
                        .returns(str_t))
            .method(FunctionBuilder("to_client", to_client)
                        .doc("Take an API key apart.\n\n"
                             "Args:\n"
                             "    api_key: The presented API key.\n\n"
                             "Returns:\n"
                             "    The id, name and secret the key carries.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: The key cannot be parsed.")
                        .data(data)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .returns(client_basic))
            .method(FunctionBuilder("_segmentize", segmentize)
                        .doc("Split an API key after its prefix into its segments.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: Fewer than three segments.")
                        .data(data)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .returns(str_list_t))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.helper.helper", exec)
