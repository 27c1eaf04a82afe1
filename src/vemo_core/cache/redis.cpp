// vemo_core.cache.redis: the cache contract on a Redis server.
//
// The redis-py classes and the json module are module attributes, looked up
// when a service is built or a value decoded, so hosts and tests can replace
// them. Each operation is exactly one command on the service's own pool.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// RedisCacheService.__init__(self, *, host=None, port=None, db=0,
// password=None, tls_enabled=None); the function's data is the module.
nb::object service_init(Args& a) {
    // self is the instance being initialised, and a.data() is the module. Every redis-py class is
    // therefore read from the module's attributes at call time, so a host or test that rebinds
    // `Redis` or `ConnectionPool` there is seen on the next construction.
    nb::handle self = a[0];
    nb::handle module = a.data();

    // Absent (false) arguments fall back to the environment, whose text is
    // passed on unconverted.
    nb::object host = truthy(a[1]) ? nb::borrow(a[1]) : environ_value(VEMO_ID("REDIS_HOST"));
    // A port of 0 is falsy, so it falls back to REDIS_PORT just as None does.
    nb::object port = truthy(a[2]) ? nb::borrow(a[2]) : environ_value(VEMO_ID("REDIS_PORT"));
    // The declared default db=0 is falsy, so by default the database number always comes from
    // REDIS_DB. Passing db=0 explicitly also defers to the environment; only a non-zero number
    // overrides it.
    nb::object db = truthy(a[3]) ? nb::borrow(a[3]) : environ_value(VEMO_ID("REDIS_DB"));
    nb::object password =
        truthy(a[4]) ? nb::borrow(a[4]) : environ_value(VEMO_ID("REDIS_PASSWORD"));
    bool tls;
    // Unlike the other arguments, tls_enabled is tested against None. An explicit False therefore
    // turns TLS off even when REDIS_TLS_ENABLED says true. From the environment, "True" or "TRUE"
    // lower to "true" and enable TLS, "1" or "yes" do not, and an unset variable (an invalid
    // object) gives false.
    if (a[5].is_none()) {
        nb::object text = environ_get(VEMO_ID("REDIS_TLS_ENABLED"));
        tls = text.is_valid() &&
              call_method(text, VEMO_ID("lower")).equal(nb::str("true"));
    } else {
        tls = truthy(a[5]);
    }

    // The check runs after the environment fallback, so it fails only when neither the argument
    // nor the variable gives a truthy value. It also runs before any pool or client is built, so a
    // failed construction leaves no `client` attribute on self.
    if (!truthy(host) || !truthy(port))
        raise(module.attr(VEMO_ID("RedisError")),
              "Redis Connection requires at least a host and a port");

    // TLS is decided only by the choice of connection class handed to the pool; host, port and the
    // other settings are the same either way.
    nb::object connection_class =
        module.attr(tls ? VEMO_ID("SSLConnection") : VEMO_ID("Connection"));
    // decode_responses belongs to the pool: a Redis client built on a given
    // pool ignores its own, and replies would come back as bytes.
    nb::dict pool_kw;
    pool_kw[VEMO_ID("host")] = host;
    pool_kw[VEMO_ID("port")] = port;
    pool_kw[VEMO_ID("db")] = db;
    pool_kw[VEMO_ID("password")] = password;
    pool_kw[VEMO_ID("connection_class")] = connection_class;
    pool_kw[VEMO_ID("decode_responses")] = nb::bool_(true);
    // The pool is created with keyword arguments only, so any replacement ConnectionPool bound on
    // the module must accept these names.
    nb::object pool = module.attr(VEMO_ID("ConnectionPool"))(**pool_kw);

    nb::dict client_kw;
    client_kw[VEMO_ID("connection_pool")] = pool;
    client_kw[VEMO_ID("decode_responses")] = nb::bool_(true);
    // set, get and delete all read self.client on every call, so they need __init__ to have run
    // and they follow any later rebinding of the attribute. decode_responses is passed here as
    // well, although the pool setting is the one that takes effect.
    self.attr(VEMO_ID("client")) = module.attr(VEMO_ID("Redis"))(**client_kw);
    return nb::none();
}

// set(self, key, value, ttl=None): client.set(key, value, ex=ttl); the
// function's data is the keyword-name tuple ("ex",).
nb::object service_set(Args& a) {
    // In the vectorcall array, slot 0 is the client, acting as self of the method call. The count
    // 3 covers client, key and value, and the kwnames tuple ("ex",) from the function data turns
    // the trailing a[3] into ex=ttl. A ttl of None is therefore sent as ex=None rather than
    // omitted.
    nb::object client = a[0].attr(VEMO_ID("client"));
    PyObject* args[] = {client.ptr(), a[1].ptr(), a[2].ptr(), a[3].ptr()};
    PyObject* reply = PyObject_VectorcallMethod(
        VEMO_ID("set").ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, a.data().ptr());
    // A NULL reply means the Python error is already set; it is rethrown as a C++ exception so it
    // propagates to the caller. The successful reply is released unread.
    if (!reply) throw nb::python_error();
    Py_DECREF(reply);
    return nb::none();
}

// What `clazz(**data)` says about a value that is not a mapping, worded as
// the interpreter words it: the callee as "module.qualname()", or its str()
// when it has no qualified name.
[[noreturn]] void not_a_mapping(nb::handle clazz, nb::handle data) {
    // check turns a NULL result into the pending Python error and otherwise takes ownership of the
    // new reference.
    auto check = [](PyObject* p) {
        if (!p) throw nb::python_error();
        return nb::steal(p);
    };
    nb::object callee;
    PyObject* qualname = nullptr;
    // A negative result is a real lookup error. A missing attribute is not an error: it leaves
    // qualname NULL, and the callee is then described by str(clazz).
    if (PyObject_GetOptionalAttr(clazz.ptr(), VEMO_ID("__qualname__").ptr(), &qualname) < 0)
        throw nb::python_error();
    if (!qualname) {
        callee = check(PyObject_Str(clazz.ptr()));
    } else {
        nb::object held = nb::steal(qualname);
        PyObject* module = nullptr;
        if (PyObject_GetOptionalAttr(clazz.ptr(), VEMO_ID("__module__").ptr(), &module) < 0)
            throw nb::python_error();
        nb::object module_held = nb::steal(module);
        // The module prefix is added only when __module__ exists, is not None and is not
        // "builtins". For example, dict is described as "dict()", and a class Point defined in
        // module app as "app.Point()".
        if (module && module != Py_None) {
            const int other = PyObject_RichCompareBool(module, VEMO_ID("builtins").ptr(), Py_NE);
            if (other < 0) throw nb::python_error();
            if (other) callee = check(PyUnicode_FromFormat("%S.%S()", module, qualname));
        }
        if (!callee.is_valid()) callee = check(PyUnicode_FromFormat("%S()", qualname));
    }
    // A cached "[1, 2]" read with clazz=Point therefore raises TypeError "app.Point() argument
    // after ** must be a mapping, not list". The type name is cut to at most 200 bytes.
    raise(PyExc_TypeError,
          check(PyUnicode_FromFormat("%U argument after ** must be a mapping, not %.200s",
                                     callee.ptr(), Py_TYPE(data.ptr())->tp_name)));
}

// get(self, key, clazz=None); the function's data is the module.
nb::object service_get(Args& a) {
    nb::object client = a[0].attr(VEMO_ID("client"));
    // GET passes only the key; the count 2 covers client and key.
    PyObject* args[] = {client.ptr(), a[1].ptr()};
    PyObject* raw = PyObject_VectorcallMethod(
        VEMO_ID("get").ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!raw) throw nb::python_error();
    nb::object reply = nb::steal(raw);
    // Only a missing entry is None: a stored empty text is a value.
    if (reply.is_none()) return reply;
    nb::handle clazz = a[2];
    // Without a truthy clazz the reply is returned as text, because the pool decodes responses.
    if (!truthy(clazz)) return reply;

    // json is read from the module at call time. A stored value that is not valid JSON raises from
    // loads, uncaught here.
    nb::object data = a.data().attr(VEMO_ID("json")).attr(VEMO_ID("loads"))(reply);
    nb::object kwargs;
    // An exact dict is used as the keyword mapping directly. Any other object with keys() is
    // copied into a fresh dict, later keys overriding. Anything else, such as a list or a number,
    // raises TypeError.
    if (PyDict_CheckExact(data.ptr())) {
        kwargs = data;
    } else if (nb::hasattr(data, VEMO_ID("keys"))) {
        kwargs = nb::dict();
        if (PyDict_Merge(kwargs.ptr(), data.ptr(), 1) < 0) throw nb::python_error();
    } else {
        not_a_mapping(clazz, data);
    }
    // The class is called with no positional arguments; non-str keys in the decoded object make
    // the call itself raise.
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty) throw nb::python_error();
    PyObject* result = PyObject_Call(clazz.ptr(), empty.ptr(), kwargs.ptr());
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// delete(self, key): client.delete(key), reply dropped.
nb::object service_delete(Args& a) {
    // DEL's reply, a count, is discarded, so deleting a missing key and deleting a present one
    // look the same to the caller.
    nb::object client = a[0].attr(VEMO_ID("client"));
    PyObject* args[] = {client.ptr(), a[1].ptr()};
    PyObject* reply = PyObject_VectorcallMethod(
        VEMO_ID("delete").ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!reply) throw nb::python_error();
    Py_DECREF(reply);
    return nb::none();
}

// exec binds on the module every name the functions look up at call time, so it must run before
// any RedisCacheService is built.
void exec(nb::handle m) {
    set_doc(m,
            "Redis Cache Service.\n\n"
            "The cache contract on a Redis server, through redis-py: one connection\n"
            "pool per service, one command per operation.");
    nb::object typing = import("typing");
    m.attr("json") = import("json");
    m.attr("os") = import("os");
    nb::object type_ = typing.attr("Type");
    m.attr("Type") = type_;
    m.attr("TypeVar") = typing.attr("TypeVar");
    // redis and redis.connection are imported when the module executes, so importing this module
    // fails when redis-py is not importable.
    for (const char* name : {"ConnectionPool", "Redis", "RedisError"})
        m.attr(name) = import_from("redis", name);
    for (const char* name : {"Connection", "SSLConnection"})
        m.attr(name) = import_from("redis.connection", name);
    nb::object base = import_from("vemo_core.cache.interface", "CacheService");
    m.attr("CacheService") = base;
    // __module__ is set explicitly so the TypeVar names this module rather than one inferred when
    // it was created.
    nb::object t = typing.attr("TypeVar")("T");
    t.attr(VEMO_ID("__module__")) = m.attr(VEMO_ID("__name__"));
    m.attr("T") = t;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    // The function data differs per method: the module for __init__ and get, the kwnames tuple for
    // set, and none for delete, which reads nothing beyond self.client.
    m.attr("RedisCacheService") =
        ClassBuilder("RedisCacheService", m)
            .base(base)
            .doc("Redis Cache Interface.")
            .method(FunctionBuilder("__init__", service_init)
                        .doc("Set up the connection pool and the client.\n\n"
                             "Absent values are read from REDIS_HOST, REDIS_PORT, REDIS_DB,\n"
                             "REDIS_PASSWORD and REDIS_TLS_ENABLED. No connection is opened\n"
                             "until the first command.\n\n"
                             "Args:\n"
                             "    host: Host name or address.\n"
                             "    port: TCP port.\n"
                             "    db: Database number.\n"
                             "    password: Password.\n"
                             "    tls_enabled: Connect over TLS.\n\n"
                             "Raises:\n"
                             "    RedisError: When no host or no port can be found.")
                        .data(m)
                        .param("self")
                        .kwonly("host").def(nb::none()).ann(optional(str_t))
                        .kwonly("port").def(nb::none()).ann(optional(int_t))
                        .kwonly("db").def(nb::int_(0)).ann(int_t)
                        .kwonly("password").def(nb::none()).ann(optional(str_t))
                        .kwonly("tls_enabled").def(nb::none()).ann(optional(bool_t)))
            .method(FunctionBuilder("set", service_set)
                        .doc("Store a value under a key (Redis SET).\n\n"
                             "Args:\n"
                             "    key: The cache key.\n"
                             "    value: The text to store.\n"
                             "    ttl: Seconds until the entry expires; None keeps it.")
                        .data(nb::make_tuple(nb::str("ex")))
                        .param("self")
                        .param("key").ann(str_t)
                        .param("value").ann(str_t)
                        .param("ttl").def(nb::none()).ann(optional(int_t))
                        .returns(nb::none()))
            .method(FunctionBuilder("get", service_get)
                        .doc("Read the value under a key (Redis GET).\n\n"
                             "Args:\n"
                             "    key: The cache key.\n"
                             "    clazz: Optional class, called with the members of the stored\n"
                             "        JSON object as keyword arguments.\n\n"
                             "Returns:\n"
                             "    None when nothing is stored, else the text or a clazz "
                             "instance.")
                        .data(m)
                        .param("self")
                        .param("key").ann(str_t)
                        .param("clazz").def(nb::none()).ann(optional(nb::object(type_[t])))
                        .returns(optional(t)))
            .method(FunctionBuilder("delete", service_delete)
                        .doc("Remove the entry under a key (Redis DEL); a missing key is no "
                             "error.\n\n"
                             "Args:\n"
                             "    key: The cache key.")
                        .param("self")
                        .param("key").ann(str_t)
                        .returns(nb::none()))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.cache.redis", exec)
