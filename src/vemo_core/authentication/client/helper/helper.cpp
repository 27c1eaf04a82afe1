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
#include "vemo_core/authentication/common/base64_helper.h"
#include "vemo_core/authentication/common/key_objects.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

using namespace vemo;
using namespace vemo::rt;
using authentication::ascii_view;
using authentication::class_attr;
using authentication::exact_ascii;

// The message of a key that has too few segments.
constexpr const char* kInvalidApiKey = "Invalid API Key.";

// Slots of the functions' data list.
enum Data : Py_ssize_t {
    kModule,       // this module: collaborators are its attributes, read at each call
    kUuid,         // the uuid originals of the fast id path (key_objects.h)
    kClientBasicKeywords,  // ("id", "name", "secret")
    kDecode,       // the module's own decode_base64 and the class's own _segmentize:
    kSegmentize,   // while they are in place, a plain key is parsed in one pass
    kClientBasic,  // the library's ClientBasic and pydantic's BaseModel.__init__
    kModelInit,
    kDataSize,
};

nb::handle data_item(Args& a, Data slot) { return PyList_GET_ITEM(a.data().ptr(), slot); }

nb::object module_attr(Args& a, nb::handle name) {
    return data_item(a, kModule).attr(name);
}

nb::object call1(nb::handle fn, nb::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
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

    nb::object rest = authentication::slice_from(api_key, skip);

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
                           nb::str(kInvalidApiKey)));
    return segments;
}

// The parse below is the measured hot path of every API key check: it is
// written on the C API without C++ exceptions (each costs microseconds), so
// a malformed key throws once, at the end. Each step returns a new reference,
// or null with the Python error set.

// UUID(text) with the module's class. The standard class spends most of a
// key's parse on the canonical spelling, which is read here; any other
// spelling, or a replaced class, takes the call.
PyObject* parse_uuid(Args& a, PyObject* text) {
    nb::object uuid_type = nb::steal(PyObject_GetAttr(data_item(a, kModule).ptr(), VEMO_ID("UUID").ptr()));
    if (!uuid_type) return nullptr;
    return authentication::uuid_from_text(data_item(a, kUuid), uuid_type.ptr(), text);
}

PyObject* segment_at(PyObject* segments, Py_ssize_t i) {
    if (PyList_CheckExact(segments) && i < PyList_GET_SIZE(segments))
        return Py_NewRef(PyList_GET_ITEM(segments, i));
    nb::object index = nb::steal(PyLong_FromSsize_t(i));
    return index ? PyObject_GetItem(segments, index.ptr()) : nullptr;
}

// ClientBasic(id=id, name=name, secret=secret), the module's class. While
// that is the library's own class with pydantic's own __init__, its
// validator is called directly on the same three values: the model that
// comes out is the one __init__ makes, without the cost of the keyword
// dictionary's trip through a Python frame (nearly half of a key's parse).
PyObject* make_client(Args& a, PyObject* id, PyObject* name, PyObject* secret) {
    nb::object client_basic =
        nb::steal(PyObject_GetAttr(data_item(a, kModule).ptr(), VEMO_ID("ClientBasic").ptr()));
    if (!client_basic) return nullptr;
    PyObject* names = data_item(a, kClientBasicKeywords).ptr();
    PyObject* values[] = {id, name, secret};
    if (client_basic.ptr() == data_item(a, kClientBasic).ptr() &&
        class_attr(client_basic.ptr(), VEMO_ID("__init__")) == data_item(a, kModelInit).ptr())
        return authentication::validate_model(client_basic.ptr(), names, values);
    return authentication::call_with_keywords(client_basic.ptr(), names, values);
}

// The documented steps on the host's objects:
//     segments = self._segmentize(api_key)
//     id_text = decode_base64(segments[0]); name = decode_base64(segments[1])
//     return ClientBasic(id=UUID(id_text), name=name, secret=segments[2])
PyObject* parse_key(Args& a, PyObject* self, PyObject* api_key) {
    PyObject* method_args[] = {self, api_key};
    nb::object segments = nb::steal(PyObject_VectorcallMethod(
        VEMO_ID("_segmentize").ptr(), method_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!segments) return nullptr;
    nb::object decode =
        nb::steal(PyObject_GetAttr(data_item(a, kModule).ptr(), VEMO_ID("decode_base64").ptr()));
    if (!decode) return nullptr;
    nb::object id_segment = nb::steal(segment_at(segments.ptr(), 0));
    if (!id_segment) return nullptr;
    nb::object id_text = nb::steal(PyObject_CallOneArg(decode.ptr(), id_segment.ptr()));
    if (!id_text) return nullptr;
    nb::object name_segment = nb::steal(segment_at(segments.ptr(), 1));
    if (!name_segment) return nullptr;
    nb::object name = nb::steal(PyObject_CallOneArg(decode.ptr(), name_segment.ptr()));
    if (!name) return nullptr;
    nb::object secret = nb::steal(segment_at(segments.ptr(), 2));
    if (!secret) return nullptr;
    nb::object id = nb::steal(parse_uuid(a, id_text.ptr()));
    if (!id) return nullptr;
    return make_client(a, id.ptr(), name.ptr(), secret.ptr());
}

// The same steps in one pass over an ASCII key, while the helper's prefix,
// delimiter and _segmentize and the module's decode_base64 and UUID are the
// library's own: no segment list, no intermediate texts. Whatever does not
// go plainly here (too few segments, a segment that does not decode, an id
// in another spelling) is left to parse_key, which then raises as the steps
// do; `plain` tells which happened. Returns the client, or null with the
// error set only when `plain` (a key with too few segments, and the errors of
// building the id and the model, which parse_key would meet in the same order).
PyObject* parse_plain_key(Args& a, PyObject* self, PyObject* api_key, bool& plain) {
    plain = false;
    if (!PyUnicode_CheckExact(api_key) || !PyUnicode_IS_ASCII(api_key)) return nullptr;
    // The helper's own attributes are its class's while attribute access is
    // the ordinary one and the instance holds none of its own (helpers hold
    // no state); then they are read from the class, without a bound method.
    PyTypeObject* cls = Py_TYPE(self);
    if (cls->tp_getattro != PyObject_GenericGetAttr) return nullptr;
    nb::object own = nb::steal(PyObject_GenericGetDict(self, nullptr));
    if (!own) {
        PyErr_Clear();  // no instance dictionary: the ordinary lookups decide
        return nullptr;
    }
    if (!PyDict_CheckExact(own.ptr()) || PyDict_GET_SIZE(own.ptr()) != 0) return nullptr;
    if (class_attr((PyObject*)cls, VEMO_ID("_segmentize")) != data_item(a, kSegmentize).ptr())
        return nullptr;
    nb::object prefix = nb::borrow(class_attr((PyObject*)cls, VEMO_ID("API_KEY_PREFIX")));
    nb::object delimiter = nb::borrow(class_attr((PyObject*)cls, VEMO_ID("DELIMITER")));
    if (!prefix || !PyUnicode_CheckExact(prefix.ptr()) || !delimiter || !exact_ascii(delimiter) ||
        PyUnicode_GET_LENGTH(delimiter.ptr()) != 1)
        return nullptr;

    PyObject* module = data_item(a, kModule).ptr();
    nb::object decode = nb::steal(PyObject_GetAttr(module, VEMO_ID("decode_base64").ptr()));
    nb::object uuid_type = nb::steal(PyObject_GetAttr(module, VEMO_ID("UUID").ptr()));
    if (!decode || !uuid_type) {
        PyErr_Clear();  // parse_key looks them up again, in its own order
        return nullptr;
    }
    if (decode.ptr() != data_item(a, kDecode).ptr() ||
        !authentication::is_standard_uuid(data_item(a, kUuid), uuid_type.ptr()))
        return nullptr;

    std::string_view rest = ascii_view(api_key);
    rest.remove_prefix(std::min(rest.size(), static_cast<size_t>(PyUnicode_GET_LENGTH(prefix.ptr()))));
    native::KeySegments segments;
    if (!native::split_api_key(rest, ascii_view(delimiter)[0], segments)) {
        // What _segmentize raises, without the detour (most garbage ends here).
        plain = true;
        nb::object invalid =
            nb::steal(PyObject_GetAttr(module, VEMO_ID("InvalidClientException").ptr()));
        if (!invalid) return nullptr;
        nb::object error = nb::steal(PyObject_CallOneArg(invalid.ptr(), nb::str(kInvalidApiKey).ptr()));
        if (error) {
            const bool instance = PyExceptionInstance_Check(error.ptr());
            PyErr_SetObject(instance ? (PyObject*)Py_TYPE(error.ptr()) : error.ptr(),
                            instance ? error.ptr() : nullptr);  // as raise_object does
        }
        return nullptr;
    }

    unsigned char id_bytes[native::key_segment_capacity(48)];
    unsigned char id_value[16];
    bool ok = false;
    if (segments.id.size() != 48) return nullptr;
    const size_t id_size = native::decode_key_segment(segments.id, id_bytes, ok);
    if (!ok || !native::parse_uuid_text(
                   {reinterpret_cast<const char*>(id_bytes), id_size}, id_value))
        return nullptr;

    authentication::ScratchBuffer name_bytes(native::key_segment_capacity(segments.name.size()));
    const size_t name_size = native::decode_key_segment(segments.name, name_bytes.data(), ok);
    if (!ok) return nullptr;
    nb::object name = nb::steal(PyUnicode_DecodeUTF8(
        reinterpret_cast<const char*>(name_bytes.data()), static_cast<Py_ssize_t>(name_size), "strict"));
    if (!name) {
        PyErr_Clear();  // not UTF-8: parse_key raises the decoder's own error
        return nullptr;
    }

    plain = true;
    nb::object id = nb::steal(authentication::new_uuid(data_item(a, kUuid), id_value));
    if (!id) return nullptr;
    nb::object secret = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(segments.secret.size()), 127));
    if (!secret) return nullptr;
    if (!segments.secret.empty())
        std::memcpy(PyUnicode_1BYTE_DATA(secret.ptr()), segments.secret.data(), segments.secret.size());
    return make_client(a, id.ptr(), name.ptr(), secret.ptr());
}

nb::object to_client(Args& a) {
    bool plain = false;
    PyObject* client = parse_plain_key(a, a[0].ptr(), a[1].ptr(), plain);
    if (!plain) client = parse_key(a, a[0].ptr(), a[1].ptr());
    if (client) return nb::steal(client);
    nb::python_error e;
    nb::object invalid = module_attr(a, VEMO_ID("InvalidClientException"));
    // The too-short key's own exception travels unchanged; everything else
    // becomes one, worded as the underlying error, with it as cause.
    if (e.matches(invalid) || !e.matches(PyExc_Exception)) throw e;
    nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
    if (!text) throw nb::python_error();
    raise_object_from(e, call1(invalid, text));
}

void exec(nb::handle m) {
    set_doc(m, "Client helper functions: client secrets and API keys.");
    m.attr("secrets") = import("secrets");
    m.attr("UUID") = import_from("uuid", "UUID");
    nb::object client_basic =
        import_from("vemo_core.authentication.client.repository.models", "ClientBasic");
    m.attr("ClientBasic") = client_basic;
    m.attr("encode_base64") =
        import_from("vemo_core.authentication.common.base64_helper", "encode_base64");
    m.attr("decode_base64") =
        import_from("vemo_core.authentication.common.base64_helper", "decode_base64");
    m.attr("InvalidClientException") = import_from("vemo_core.exception", "InvalidClientException");

    nb::list data;
    for (Py_ssize_t i = 0; i < kDataSize; ++i) data.append(nb::none());
    data[static_cast<size_t>(kModule)] = m;
    data[static_cast<size_t>(kUuid)] = authentication::uuid_originals();
    data[static_cast<size_t>(kClientBasicKeywords)] = nb::make_tuple(VEMO_ID("id"), VEMO_ID("name"), VEMO_ID("secret"));
    data[static_cast<size_t>(kDecode)] = m.attr("decode_base64");
    data[static_cast<size_t>(kClientBasic)] = client_basic;
    data[static_cast<size_t>(kModelInit)] = import("pydantic").attr("BaseModel").attr("__init__");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object str_list_t = nb::borrow((PyObject*)&PyList_Type)[str_t];
    nb::object helper_class =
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
    data[static_cast<size_t>(kSegmentize)] = helper_class.attr("_segmentize");
    m.attr("ClientHelper") = helper_class;
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.client.helper.helper", exec)
