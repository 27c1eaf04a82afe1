// vemo_core.cache.config: the process-wide Redis settings.
//
// The first construction that succeeds fixes the values; later constructions
// hand back the same object untouched. A construction that fails leaves the
// object uninitialised, so the next one reads its arguments and the
// environment again.
#include "runtime/runtime.h"

#include <cctype>
#include <string>
#include <string_view>

namespace {

using namespace vemo::rt;

// int() of the variable's text; 0 when it is unset or empty. Text that int()
// refuses raises int()'s own ValueError.
nb::object env_int(nb::handle name) {
    nb::object text = environ_get(name);
    if (!text.is_valid() || !truthy(text)) return nb::int_(0);
    PyObject* value = PyNumber_Long(text.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

// REDIS_TLS_ENABLED read as a boolean word. Any text outside the known words
// is refused rather than guessed at: guessing "on" for a typo would be a
// surprise, and guessing "off" would quietly send the password in clear text.
// The message names the variable but not its value.
bool env_tls_enabled(nb::handle name) {
    nb::object text = environ_get(name);
    if (!text.is_valid()) return false;
    // Text that UTF-8 cannot hold comes out escaped, so it is none of the words.
    std::string word = text_of(text);
    for (char& c : word) c = (char)std::tolower((unsigned char)c);
    if (word.empty() || word == "false" || word == "0" || word == "no" || word == "off")
        return false;
    if (word == "true" || word == "1" || word == "yes" || word == "on") return true;
    raise(PyExc_ValueError,
          "REDIS_TLS_ENABLED must be one of true, false, 1, 0, yes, no, on, off "
          "(in any case)");
}

// CacheSettings.__new__(cls, **kwargs): the one instance, made on first use.
nb::object settings_new(Args& a) {
    nb::handle cls = a[0];
    nb::object instance = cls.attr(VEMO_ID("_instance"));
    if (instance.is_none()) {
        instance = a.super_attr(cls, VEMO_ID("__new__"))(cls);
        cls.attr(VEMO_ID("_instance")) = instance;
        instance.attr(VEMO_ID("_CacheSettings__initialized")) = nb::bool_(false);
    }
    return instance;
}

// CacheSettings.__init__(self, *, redis_host=None, redis_port=None,
// redis_db=None, redis_password=None, redis_tls_enabled=None)
nb::object settings_init(Args& a) {
    nb::handle self = a[0];
    if (truthy(self.attr(VEMO_ID("_CacheSettings__initialized")))) return nb::none();

    nb::object host = truthy(a[1]) ? nb::borrow(a[1]) : environ_value(VEMO_ID("REDIS_HOST"));
    self.attr(VEMO_ID("redis_host")) = host;
    nb::object port = truthy(a[2]) ? nb::borrow(a[2]) : env_int(VEMO_ID("REDIS_PORT"));
    self.attr(VEMO_ID("redis_port")) = port;
    if (!truthy(host))
        raise(PyExc_ValueError, "redis_host must be provided via param or REDIS_HOST env var");
    if (!truthy(port))
        raise(PyExc_ValueError, "redis_port must be provided via param or REDIS_PORT env var");

    self.attr(VEMO_ID("redis_db")) =
        truthy(a[3]) ? nb::borrow(a[3]) : env_int(VEMO_ID("REDIS_DB"));
    self.attr(VEMO_ID("redis_password")) =
        truthy(a[4]) ? nb::borrow(a[4]) : environ_value(VEMO_ID("REDIS_PASSWORD"));
    // An explicit argument wins as given, False included.
    self.attr(VEMO_ID("redis_tls_enabled")) =
        !a[5].is_none() ? nb::borrow(a[5])
                        : nb::borrow(nb::bool_(env_tls_enabled(VEMO_ID("REDIS_TLS_ENABLED"))));
    self.attr(VEMO_ID("_CacheSettings__initialized")) = nb::bool_(true);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "Cache Configuration Settings.\n\n"
            "The process-wide record of how to reach Redis, read from keyword arguments\n"
            "and the REDIS_* environment variables.");
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    m.attr("CacheSettings") =
        ClassBuilder("CacheSettings", m)
            .doc("Cache Configuration Settings.")
            .attr("_instance", nb::none())
            .attr("_CacheSettings__initialized", nb::bool_(false))
            .annotation("redis_host", str_t)
            .annotation("redis_port", int_t)
            .annotation("redis_db", int_t)
            .annotation("redis_password", optional(str_t))
            .annotation("redis_tls_enabled", bool_t)
            .attr("redis_db", nb::int_(0))
            .attr("redis_password", nb::none())
            .attr("redis_tls_enabled", nb::bool_(false))
            .method(FunctionBuilder("__new__", settings_new)
                        .doc("Return the process-wide instance, creating it on first use.")
                        .param("cls")
                        .varkw("kwargs"))
            .method(FunctionBuilder("__init__", settings_init)
                        .doc("Initialise the settings once.\n\n"
                             "Each value is the argument when it is true, else the REDIS_*\n"
                             "environment variable. Host and port are required.\n\n"
                             "Args:\n"
                             "    redis_host: Host name or address (REDIS_HOST).\n"
                             "    redis_port: TCP port (REDIS_PORT).\n"
                             "    redis_db: Database number (REDIS_DB), 0 by default.\n"
                             "    redis_password: Password (REDIS_PASSWORD).\n"
                             "    redis_tls_enabled: Use TLS (REDIS_TLS_ENABLED: true/false,\n"
                             "        1/0, yes/no, on/off).\n\n"
                             "Raises:\n"
                             "    ValueError: When host or port is missing, or a variable\n"
                             "        holds text that cannot be read.")
                        .param("self")
                        .kwonly("redis_host").def(nb::none()).ann(optional(str_t))
                        .kwonly("redis_port").def(nb::none()).ann(optional(int_t))
                        .kwonly("redis_db").def(nb::none()).ann(optional(int_t))
                        .kwonly("redis_password").def(nb::none()).ann(optional(str_t))
                        .kwonly("redis_tls_enabled").def(nb::none()).ann(optional(bool_t)))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.cache.config", exec)
