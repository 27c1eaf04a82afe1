// vemo_core.authentication.user.helper.helper: user secrets and the user key
// that carries a user's id, identifier and plain secret in one text:
//
//     SECRET_PREFIX + b64(id) + DELIMITER + b64(identifier) + DELIMITER + secret
//
// where b64 is URL-safe base64 without padding. The prefix, the delimiter and
// the secret length are read through the instance on every call, so a
// subclass (or an instance attribute) that redefines one changes its keys.
#include "native/user_key.h"
#include "native/uuid_text.h"
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/base64_helper.h"
#include "vemo_core/authentication/common/key_objects.h"

#include <algorithm>

namespace {

using namespace vemo;
using namespace vemo::rt;
using authentication::ascii_view;
using authentication::checked;
using authentication::exact_ascii;

// What the functions of the class remember: the module (whose attributes are
// the collaborators, looked up on every call), the uuid originals
// (key_objects.h), the module's own UserBasic and its field names,
// decode_base64 and encode_base64, and UserHelper._segmentize, against which
// the fast paths check what they find.
enum Data { kModule, kUuid, kUserBasic, kUserBasicKeywords, kDecode, kEncode, kSegmentize };

nb::handle data(Args& a, Data which) { return PyList_GET_ITEM(a.data().ptr(), which); }

nb::object attr(nb::handle obj, nb::handle name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

nb::object call1(nb::handle fn, nb::handle arg) {
    PyObject* r = PyObject_CallOneArg(fn.ptr(), arg.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// cls(id=id, identifier=identifier, secret=secret). For the module's own
// UserBasic given exactly a UUID and two str, which its validation keeps as
// they are, the instance is filled as pydantic's model_construct fills it:
// validating three already valid values cost more than all of the parsing.
nb::object make_user(Args& a, nb::handle cls, nb::handle id, nb::handle identifier,
                     nb::handle secret) {
    PyObject* names = data(a, kUserBasicKeywords).ptr();
    PyObject* values[] = {id.ptr(), identifier.ptr(), secret.ptr()};
    if (cls.is(data(a, kUserBasic)) && authentication::is_exact_uuid(data(a, kUuid), id) &&
        PyUnicode_CheckExact(identifier.ptr()) && PyUnicode_CheckExact(secret.ptr()))
        return checked(authentication::construct_model(cls.ptr(), names, values));
    return checked(authentication::call_with_keywords(cls.ptr(), names, values));
}

// generate_secret(self): secrets.token_urlsafe(self.SECRET_LENGTH)
nb::object generate_secret(Args& a) {
    nb::object token_urlsafe = data(a, kModule).attr(VEMO_ID("secrets")).attr(VEMO_ID("token_urlsafe"));
    return token_urlsafe(a[0].attr(VEMO_ID("SECRET_LENGTH")));
}

// The key below written into one new str, for the usual case: the module's
// own encode_base64, an exact uuid.UUID id, a str identifier and ASCII str
// secret, prefix and delimiter. Building a key is a per-user-creation path
// whose intermediate texts and join cost more than the encoding. An invalid
// object: not that case (the general path then reads everything again).
nb::object build_ascii_key(Args& a, nb::handle self, nb::handle user) {
    nb::handle module = data(a, kModule);
    if (!attr(module, VEMO_ID("encode_base64")).is(data(a, kEncode))) return {};
    char id_text[native::kUuidTextLength];
    if (!authentication::standard_uuid_text(data(a, kUuid), attr(user, VEMO_ID("id")), id_text))
        return {};
    nb::object identifier = attr(user, VEMO_ID("identifier"));
    nb::object secret = attr(user, VEMO_ID("secret"));
    nb::object prefix = attr(self, VEMO_ID("SECRET_PREFIX"));
    nb::object delimiter = attr(self, VEMO_ID("DELIMITER"));
    native::UserKeyParts parts;
    if (!authentication::utf8_view(identifier, parts.identifier) || !exact_ascii(secret) ||
        !exact_ascii(prefix) || !exact_ascii(delimiter))
        return {};
    parts.id = std::string_view(id_text, sizeof(id_text));
    parts.secret = ascii_view(secret);
    parts.prefix = ascii_view(prefix);
    parts.delimiter = ascii_view(delimiter);
    const size_t length = native::user_key_length(parts);
    nb::object key = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
    if (!key) throw nb::python_error();
    native::write_user_key(parts, reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(key.ptr())));
    return key;
}

// build_api_key(self, user):
//     segments = [encode_base64(user.id), encode_base64(user.identifier), user.secret]
//     return self.SECRET_PREFIX + self.DELIMITER.join(segments)
nb::object build_api_key(Args& a) {
    nb::handle self = a[0], user = a[1], module = data(a, kModule);
    if (nb::object key = build_ascii_key(a, self, user); key.is_valid()) return key;
    nb::object segments = nb::steal(PyList_New(3));
    if (!segments) throw nb::python_error();
    nb::object id_segment = call1(attr(module, VEMO_ID("encode_base64")), attr(user, VEMO_ID("id")));
    PyList_SET_ITEM(segments.ptr(), 0, id_segment.release().ptr());
    nb::object identifier_segment =
        call1(attr(module, VEMO_ID("encode_base64")), attr(user, VEMO_ID("identifier")));
    PyList_SET_ITEM(segments.ptr(), 1, identifier_segment.release().ptr());
    PyList_SET_ITEM(segments.ptr(), 2, attr(user, VEMO_ID("secret")).release().ptr());

    nb::object prefix = attr(self, VEMO_ID("SECRET_PREFIX"));
    nb::object delimiter = attr(self, VEMO_ID("DELIMITER"));
    nb::object joined = PyUnicode_CheckExact(delimiter.ptr())
                            ? nb::steal(PyUnicode_Join(delimiter.ptr(), segments.ptr()))
                            : call1(attr(delimiter, VEMO_ID("join")), segments);
    if (!joined) throw nb::python_error();
    PyObject* api_key = PyNumber_Add(prefix.ptr(), joined.ptr());
    if (!api_key) throw nb::python_error();
    return nb::steal(api_key);
}

// _segmentize(self, api_key):
//     api_key = api_key[len(self.SECRET_PREFIX):]
//     segments = api_key.split(self.DELIMITER)
//     if len(segments) < 3: raise UnauthorizedException("Invalid token.")
//     return segments
nb::object segmentize(Args& a) {
    nb::handle self = a[0], api_key = a[1], module = data(a, kModule);
    const Py_ssize_t skip = PyObject_Length(attr(self, VEMO_ID("SECRET_PREFIX")).ptr());
    if (skip < 0) throw nb::python_error();
    nb::object rest = authentication::slice_from(api_key, skip);
    nb::object delimiter = attr(self, VEMO_ID("DELIMITER"));
    nb::object segments;
    if (PyUnicode_CheckExact(rest.ptr()) && PyUnicode_CheckExact(delimiter.ptr()) &&
        PyUnicode_GET_LENGTH(delimiter.ptr()) > 0)
        segments = nb::steal(PyUnicode_Split(rest.ptr(), delimiter.ptr(), -1));
    else
        segments = call1(attr(rest, VEMO_ID("split")), delimiter);
    if (!segments) throw nb::python_error();
    const Py_ssize_t count = PyObject_Length(segments.ptr());
    if (count < 0) throw nb::python_error();
    if (count < 3) raise_object(call1(attr(module, VEMO_ID("UnauthorizedException")),
                                      nb::str("Invalid token.")));
    return segments;
}

[[noreturn]] void raise_invalid_token(nb::handle module) {
    raise_object(call1(attr(module, VEMO_ID("UnauthorizedException")), nb::str("Invalid token.")));
}

// Decodes a key segment as decode_base64 does, failing with its errors; the
// decoded bytes go to `out` (ScratchBuffer sized for the segment).
size_t decode_segment(std::string_view segment, unsigned char* out) {
    native::LenientBase64Decoder decoder(out);
    native::feed_key_segment(decoder, segment);
    if (decoder.status() != native::Base64Status::Ok) authentication::raise_base64_error(decoder);
    return decoder.size();
}

nb::object utf8_text(const unsigned char* bytes, size_t n) {
    PyObject* text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes),
                                          static_cast<Py_ssize_t>(n), "strict");
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// The parse below in one pass over the key's characters, for the usual case:
// an ASCII str key, the class's own _segmentize, a non-empty str delimiter
// and the module's own decode_base64 (what the general path would call, in
// the same order, with the same errors). An invalid object: not that case.
nb::object parse_ascii_key(Args& a, nb::handle self, nb::handle key) {
    nb::handle module = data(a, kModule);
    if (!exact_ascii(key)) return {};
    nb::object segmentize = attr(self, VEMO_ID("_segmentize"));
    if (!PyMethod_Check(segmentize.ptr()) ||
        PyMethod_GET_FUNCTION(segmentize.ptr()) != data(a, kSegmentize).ptr() ||
        PyMethod_GET_SELF(segmentize.ptr()) != self.ptr())
        return {};
    if (!attr(module, VEMO_ID("decode_base64")).is(data(a, kDecode))) return {};
    const Py_ssize_t skip = PyObject_Length(attr(self, VEMO_ID("SECRET_PREFIX")).ptr());
    if (skip < 0) throw nb::python_error();
    nb::object delimiter = attr(self, VEMO_ID("DELIMITER"));
    if (!exact_ascii(delimiter) || PyUnicode_GET_LENGTH(delimiter.ptr()) == 0)
        return {};

    const std::string_view text = ascii_view(key);
    std::string_view segments[3];
    if (native::first_key_segments(text.substr(std::min(text.size(), static_cast<size_t>(skip))),
                                   ascii_view(delimiter), segments) < 3)
        raise_invalid_token(module);

    authentication::ScratchBuffer id_bytes(native::base64_decoded_capacity(segments[0].size() + 4));
    const size_t id_size = decode_segment(segments[0], id_bytes.data());
    // The id's text exists as a str only where it is needed: to check its
    // UTF-8 (in order, before the identifier) or to hand it to the parser.
    nb::object id_text;
    if (!std::all_of(id_bytes.data(), id_bytes.data() + id_size, [](unsigned char c) { return c < 0x80; }))
        id_text = utf8_text(id_bytes.data(), id_size);
    authentication::ScratchBuffer identifier_bytes(
        native::base64_decoded_capacity(segments[1].size() + 4));
    nb::object identifier =
        utf8_text(identifier_bytes.data(), decode_segment(segments[1], identifier_bytes.data()));
    nb::object secret = nb::steal(PyUnicode_FromStringAndSize(
        segments[2].data(), static_cast<Py_ssize_t>(segments[2].size())));
    if (!secret) throw nb::python_error();

    nb::object uuid_cls = attr(module, VEMO_ID("UUID"));
    unsigned char uuid_bytes[16];
    nb::object id;
    if (!id_text.is_valid() && authentication::is_standard_uuid(data(a, kUuid), uuid_cls.ptr()) &&
        native::parse_uuid_text(
            std::string_view(reinterpret_cast<const char*>(id_bytes.data()), id_size), uuid_bytes)) {
        id = checked(authentication::new_uuid(data(a, kUuid), uuid_bytes));
    } else {
        if (!id_text.is_valid()) id_text = utf8_text(id_bytes.data(), id_size);
        id = call1(uuid_cls, id_text);
    }
    return make_user(a, attr(module, VEMO_ID("UserBasic")), id, identifier, secret);
}

// The body of to_user, every step of which runs inside its guard:
//     segments = self._segmentize(secret_key)
//     id_text = decode_base64(segments[0])
//     identifier = decode_base64(segments[1])
//     secret = segments[2]
//     return UserBasic(id=UUID(id_text), identifier=identifier, secret=secret)
nb::object parse_user_key(Args& a, nb::handle self, nb::handle secret_key) {
    nb::handle module = data(a, kModule);
    if (nb::object user = parse_ascii_key(a, self, secret_key); user.is_valid()) return user;
    nb::object segments = call1(attr(self, VEMO_ID("_segmentize")), secret_key);
    auto segment = [&](Py_ssize_t i) {
        nb::object index = nb::steal(PyLong_FromSsize_t(i));
        if (!index) throw nb::python_error();
        PyObject* item = PyObject_GetItem(segments.ptr(), index.ptr());
        if (!item) throw nb::python_error();
        return nb::steal(item);
    };
    nb::object id_text = call1(attr(module, VEMO_ID("decode_base64")), segment(0));
    nb::object identifier = call1(attr(module, VEMO_ID("decode_base64")), segment(1));
    nb::object secret = segment(2);
    nb::object id = checked(
        authentication::uuid_from_text(data(a, kUuid), attr(module, VEMO_ID("UUID")).ptr(), id_text.ptr()));
    return make_user(a, attr(module, VEMO_ID("UserBasic")), id, identifier, secret);
}

// to_user(self, secret_key): every ordinary failure of parsing becomes
// UnauthorizedException carrying the failure's text, chained to it.
nb::object to_user(Args& a) {
    nb::handle module = data(a, kModule);
    try {
        return parse_user_key(a, a[0], a[1]);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        nb::object message = nb::steal(PyObject_Str(e.value().ptr()));
        if (!message) throw nb::python_error();
        raise_object_from(e, call1(attr(module, VEMO_ID("UnauthorizedException")), message));
    }
}

void exec(nb::handle m) {
    set_doc(m, "User key helper.");
    nb::object uuid = import_from("uuid", "UUID");
    nb::object user_basic =
        import_from("vemo_core.authentication.user.repository.models", "UserBasic");
    nb::object user_model =
        import_from("vemo_core.authentication.user.repository.models", "UserModel");
    nb::object decode = import_from("vemo_core.authentication.common.base64_helper", "decode_base64");
    nb::object encode = import_from("vemo_core.authentication.common.base64_helper", "encode_base64");
    m.attr("secrets") = import("secrets");
    m.attr("UUID") = uuid;
    m.attr("decode_base64") = decode;
    m.attr("encode_base64") = encode;
    m.attr("UserBasic") = user_basic;
    m.attr("UserModel") = user_model;
    m.attr("UnauthorizedException") = import_from("vemo_core.exception", "UnauthorizedException");

    // In the order of Data; the class's own _segmentize joins once it exists.
    nb::list fn_data;
    fn_data.append(m);
    fn_data.append(authentication::uuid_originals());
    fn_data.append(user_basic);
    fn_data.append(nb::make_tuple(VEMO_ID("id"), VEMO_ID("identifier"), VEMO_ID("secret")));
    fn_data.append(decode);
    fn_data.append(encode);
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object str_list = nb::borrow((PyObject*)&PyList_Type)[str_t];

    nb::object helper =
        ClassBuilder("UserHelper", m)
            .doc("User helper class.")
            .attr("SECRET_PREFIX", nb::str("sk-user-"))
            .attr("SECRET_LENGTH", nb::int_(32))
            .attr("DELIMITER", nb::str("."))
            .method(FunctionBuilder("generate_secret", generate_secret)
                        .doc("Generate user secret.")
                        .data(fn_data)
                        .param("self")
                        .returns(str_t))
            .method(FunctionBuilder("build_api_key", build_api_key)
                        .doc("Build API key.")
                        .data(fn_data)
                        .param("self")
                        .param("user").ann(user_model)
                        .returns(str_t))
            .method(FunctionBuilder("to_user", to_user)
                        .doc("Convert secret key to user.")
                        .data(fn_data)
                        .param("self")
                        .param("secret_key").ann(str_t)
                        .returns(user_basic))
            .method(FunctionBuilder("_segmentize", segmentize)
                        .doc("Segmentize API key.")
                        .data(fn_data)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .returns(str_list))
            .build();
    fn_data.append(helper.attr("__dict__")["_segmentize"]);
    m.attr("UserHelper") = helper;
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.helper.helper", exec)
