// vemo_core.authentication.user.helper.helper: user secrets and the user key
// that carries a user's id, identifier and plain secret in one text:
//
//     SECRET_PREFIX + b64(id) + DELIMITER + b64(identifier) + DELIMITER + secret
//
// where b64 is URL-safe base64 without padding. The prefix, the delimiter and
// the secret length are read through the instance on every call, so a
// subclass (or an instance attribute) that redefines one changes its keys.
#include "native/user_key.h"
#include "runtime/runtime.h"

namespace {

using namespace vemo;
using namespace vemo::rt;

// What the functions of the class remember: the module (whose attributes are
// the collaborators, looked up on every call), uuid.UUID,
// uuid.SafeUUID.unknown, and the UserBasic class the module defined.
enum Data { kModule, kUuidType, kUuidUnknown, kUserBasic };

nb::handle data(Args& a, Data which) { return PyTuple_GET_ITEM(a.data().ptr(), which); }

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

// UUID(text). For uuid.UUID itself and text in the canonical form, the
// instance is set up as UUID.__init__ sets it up (its two slots written
// through object.__setattr__), without running that Python code: parsing a
// key is a per-request path and the interpreted constructor dominated it.
nb::object parse_uuid(Args& a, nb::handle uuid_cls, nb::handle text) {
    unsigned char bytes[16];
    if (!uuid_cls.is(data(a, kUuidType)) || !PyUnicode_CheckExact(text.ptr()) ||
        !PyUnicode_IS_ASCII(text.ptr()) ||
        !native::parse_uuid_text(
            std::string_view(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
                             static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))),
            bytes))
        return call1(uuid_cls, text);
    nb::object number =
        nb::steal(PyLong_FromUnsignedNativeBytes(bytes, sizeof(bytes), Py_ASNATIVEBYTES_BIG_ENDIAN));
    if (!number) throw nb::python_error();
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(uuid_cls.ptr());
    nb::object id = nb::steal(PyBaseObject_Type.tp_new(type, nb::tuple().ptr(), nullptr));
    if (!id) throw nb::python_error();
    if (PyObject_GenericSetAttr(id.ptr(), VEMO_ID("int").ptr(), number.ptr()) < 0 ||
        PyObject_GenericSetAttr(id.ptr(), VEMO_ID("is_safe").ptr(), data(a, kUuidUnknown).ptr()) < 0)
        throw nb::python_error();
    return id;
}

// cls(id=id, identifier=identifier, secret=secret). For the module's own
// UserBasic given exactly a UUID and two str, which its validation keeps as
// they are, the instance is filled as pydantic's model_construct fills it:
// validating three already valid values cost more than all of the parsing.
nb::object make_user(Args& a, nb::handle cls, nb::handle id, nb::handle identifier,
                     nb::handle secret) {
    if (cls.is(data(a, kUserBasic)) && Py_IS_TYPE(id.ptr(), (PyTypeObject*)data(a, kUuidType).ptr()) &&
        PyUnicode_CheckExact(identifier.ptr()) && PyUnicode_CheckExact(secret.ptr()) &&
        cls.attr(VEMO_ID("__pydantic_post_init__")).is_none()) {
        nb::dict values;
        values[VEMO_ID("id")] = id;
        values[VEMO_ID("identifier")] = identifier;
        values[VEMO_ID("secret")] = secret;
        nb::object fields_set = nb::steal(PySet_New(nullptr));
        if (!fields_set) throw nb::python_error();
        for (nb::handle name : {VEMO_ID("id"), VEMO_ID("identifier"), VEMO_ID("secret")})
            if (PySet_Add(fields_set.ptr(), name.ptr()) < 0) throw nb::python_error();
        nb::object user = nb::steal(
            PyBaseObject_Type.tp_new((PyTypeObject*)cls.ptr(), nb::tuple().ptr(), nullptr));
        if (!user) throw nb::python_error();
        if (PyObject_GenericSetAttr(user.ptr(), VEMO_ID("__dict__").ptr(), values.ptr()) < 0 ||
            PyObject_GenericSetAttr(user.ptr(), VEMO_ID("__pydantic_fields_set__").ptr(),
                                    fields_set.ptr()) < 0 ||
            PyObject_GenericSetAttr(user.ptr(), VEMO_ID("__pydantic_extra__").ptr(), Py_None) < 0 ||
            PyObject_GenericSetAttr(user.ptr(), VEMO_ID("__pydantic_private__").ptr(), Py_None) < 0)
            throw nb::python_error();
        return user;
    }
    nb::object names = nb::make_tuple(VEMO_ID("id"), VEMO_ID("identifier"), VEMO_ID("secret"));
    PyObject* args[] = {nullptr, id.ptr(), identifier.ptr(), secret.ptr()};
    PyObject* user = PyObject_Vectorcall(cls.ptr(), args + 1,
                                         0 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr());
    if (!user) throw nb::python_error();
    return nb::steal(user);
}

// generate_secret(self): secrets.token_urlsafe(self.SECRET_LENGTH)
nb::object generate_secret(Args& a) {
    nb::object token_urlsafe = data(a, kModule).attr(VEMO_ID("secrets")).attr(VEMO_ID("token_urlsafe"));
    return token_urlsafe(a[0].attr(VEMO_ID("SECRET_LENGTH")));
}

// build_api_key(self, user):
//     segments = [encode_base64(user.id), encode_base64(user.identifier), user.secret]
//     return self.SECRET_PREFIX + self.DELIMITER.join(segments)
nb::object build_api_key(Args& a) {
    nb::handle self = a[0], user = a[1], module = data(a, kModule);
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
    nb::object rest;
    if (PyUnicode_CheckExact(api_key.ptr())) {
        rest = nb::steal(PyUnicode_Substring(api_key.ptr(), skip, PY_SSIZE_T_MAX));
    } else {
        nb::object start = nb::steal(PyLong_FromSsize_t(skip));
        if (!start) throw nb::python_error();
        nb::object bounds = nb::steal(PySlice_New(start.ptr(), nullptr, nullptr));
        if (!bounds) throw nb::python_error();
        rest = nb::steal(PyObject_GetItem(api_key.ptr(), bounds.ptr()));
    }
    if (!rest) throw nb::python_error();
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

// The body of to_user, every step of which runs inside its guard:
//     segments = self._segmentize(secret_key)
//     id_text = decode_base64(segments[0])
//     identifier = decode_base64(segments[1])
//     secret = segments[2]
//     return UserBasic(id=UUID(id_text), identifier=identifier, secret=secret)
nb::object parse_user_key(Args& a, nb::handle self, nb::handle secret_key) {
    nb::handle module = data(a, kModule);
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
    nb::object id = parse_uuid(a, attr(module, VEMO_ID("UUID")), id_text);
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
    m.attr("secrets") = import("secrets");
    m.attr("UUID") = uuid;
    m.attr("decode_base64") =
        import_from("vemo_core.authentication.common.base64_helper", "decode_base64");
    m.attr("encode_base64") =
        import_from("vemo_core.authentication.common.base64_helper", "encode_base64");
    m.attr("UserBasic") = user_basic;
    m.attr("UserModel") = user_model;
    m.attr("UnauthorizedException") = import_from("vemo_core.exception", "UnauthorizedException");

    nb::object fn_data = nb::make_tuple(m, uuid, import_from("uuid", "SafeUUID").attr("unknown"), user_basic);
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object str_list = nb::borrow((PyObject*)&PyList_Type)[str_t];

    m.attr("UserHelper") =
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
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.user.helper.helper", exec)
