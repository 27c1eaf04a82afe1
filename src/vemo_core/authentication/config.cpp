// vemo_core.authentication.config: the process-wide authentication settings.
// The host builds them once at start-up; the token and user services later
// construct them without arguments and receive the same object.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// Builds the AuthenticationDbSettings class when the module runs. Its __new__ keeps one instance
// in the class attribute `_instance` and marks it uninitialised. Its __init__ fills each field
// from its keyword argument, else its environment variable, else its default, and sets this flag
// only at the end. The name is the mangled form of `__initialized` inside the class, so Python
// code in the class body sees it under that short name.
constexpr const char* kInitializedFlag = "_AuthenticationDbSettings__initialized";

// The argument when truthy, else the variable (None when unset).
nb::object argument_or_env(nb::handle argument, nb::handle name) {
    // Truthiness decides, so an empty string or 0 passed as the argument falls through to the
    // variable.
    return truthy(argument) ? nb::borrow(argument) : environ_value(name);
}

nb::object settings_new(Args& a) {
    nb::handle cls = a[0];
    // The check reads `_instance` through cls, so setting it back to None on the class makes the
    // next call build a fresh, uninitialised instance.
    if (cls.attr(VEMO_ID("_instance")).is_none()) {
        // Only cls is passed on: the keyword arguments are dropped here and reach __init__ alone.
        nb::object instance = a.super_attr(cls, VEMO_ID("__new__"))(cls);
        cls.attr(VEMO_ID("_instance")) = instance;
        instance.attr(VEMO_ID(kInitializedFlag)) = nb::bool_(false);
    }
    return cls.attr(VEMO_ID("_instance"));
}

// Each field is stored before it is checked, so a failed run keeps what it
// stored; only a run that reaches the end sets the once-flag.
nb::object settings_init(Args& a) {
    nb::handle self = a[0];
    // After one complete run every later call ignores its arguments, so a service calling
    // AuthenticationDbSettings() gets the start-up values.
    if (truthy(self.attr(VEMO_ID(kInitializedFlag)))) return nb::none();

    nb::object url = argument_or_env(a[1], VEMO_ID("DATABASE_AUTHENTICATION_URL"));
    self.attr(VEMO_ID("database_authentication_url")) = url;
    if (!truthy(url))
        raise(PyExc_ValueError,
              "database_authentication_url must be provided either through initialization or "
              "DATABASE_AUTHENTICATION_URL environment variable");

    nb::object key = argument_or_env(a[2], VEMO_ID("AUTH_SECRET_KEY"));
    self.attr(VEMO_ID("auth_secret_key")) = key;
    if (!truthy(key))
        raise(PyExc_ValueError,
              "auth_secret_key must be provided either through initialization or "
              "AUTH_SECRET_KEY environment variable");

    nb::object algorithm = argument_or_env(a[3], VEMO_ID("AUTH_ALGORITHM"));
    // A missing algorithm is not an error: with no argument and no variable it falls back to
    // "HS256".
    self.attr(VEMO_ID("auth_algorithm")) = truthy(algorithm) ? algorithm : nb::object(nb::str("HS256"));

    // A set variable is converted even when the argument would win, so a
    // malformed one never goes unnoticed.
    nb::object minutes_text = environ_get(VEMO_ID("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES"));
    nb::object env_minutes = nb::none();
    if (minutes_text.is_valid()) {
        // The text goes through int conversion: "30" gives 30, while "abc" or "1.5" raise
        // ValueError, even when an argument was passed.
        env_minutes = nb::steal(PyNumber_Long(minutes_text.ptr()));
        if (!env_minutes) throw nb::python_error();
    }
    // Worked cases: an argument of 30 wins; no argument and a variable of "0" gives 0, which is
    // falsy, so 43200 is used.
    nb::object minutes = truthy(a[4])         ? nb::borrow(a[4])
                         : truthy(env_minutes) ? env_minutes
                                               : nb::object(nb::int_(43200));
    self.attr(VEMO_ID("auth_access_token_expire_minutes")) = minutes;

    // The class is read from the module when the call runs, so patching the module's
    // Argon2PasswordHashService changes what gets built.
    self.attr(VEMO_ID("password_hash_service")) =
        a.data().attr(VEMO_ID("Argon2PasswordHashService"))();
    // Set last, so a run that raised earlier leaves the flag false and the next construction tries
    // again.
    self.attr(VEMO_ID(kInitializedFlag)) = nb::bool_(true);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Authentication settings.");
    m.attr("os") = import("os");
    m.attr("Argon2PasswordHashService") =
        import_from("vemo_core.authentication.security.argon2", "Argon2PasswordHashService");
    nb::object hash_service =
        import_from("vemo_core.authentication.security.hash", "PasswordHashService");
    m.attr("PasswordHashService") = hash_service;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    // Optional[str] and Optional[int] serve as the annotations of the keyword-only parameters; a
    // null result carries a pending Python error.
    nb::object opt_str = optional(str_t);
    if (!opt_str) throw nb::python_error();
    nb::object opt_int = optional(int_t);
    if (!opt_int) throw nb::python_error();

    // These class attributes give readable defaults before any __init__ has run; the false flag
    // and the None `_instance` are the starting state that __new__ checks.
    m.attr("AuthenticationDbSettings") =
        ClassBuilder("AuthenticationDbSettings", m)
            .doc("Authentication Database Connection Settings.")
            .attr(kInitializedFlag, nb::bool_(false))
            .attr("_instance", nb::none())
            .attr("auth_algorithm", nb::str("HS256"))
            .attr("auth_access_token_expire_minutes", nb::int_(43200))
            .annotation("database_authentication_url", str_t)
            .annotation("auth_secret_key", str_t)
            .annotation("auth_algorithm", str_t)
            .annotation("auth_access_token_expire_minutes", int_t)
            .annotation("password_hash_service", hash_service)
            .method(FunctionBuilder("__new__", settings_new)
                        .doc("Singleton pattern implementation.")
                        .param("cls")
                        .varkw("kwargs"))
            .method(FunctionBuilder("__init__", settings_init)
                        .doc("Initialize the settings once per process.\n\n"
                             "Each value is taken from its argument when truthy, else from its\n"
                             "environment variable, else from its default.\n\n"
                             "Args:\n"
                             "    database_authentication_url: URL of the authentication\n"
                             "        database (DATABASE_AUTHENTICATION_URL).\n"
                             "    auth_secret_key: Key that signs access tokens (AUTH_SECRET_KEY).\n"
                             "    auth_algorithm: Signing algorithm (AUTH_ALGORITHM, default\n"
                             "        \"HS256\").\n"
                             "    auth_access_token_expire_minutes: Access token lifetime\n"
                             "        (AUTH_ACCESS_TOKEN_EXPIRE_MINUTES, default 43200).\n\n"
                             "Raises:\n"
                             "    ValueError: The URL or the key is missing, or the lifetime\n"
                             "        variable is not an integer.")
                        .data(m)
                        .param("self")
                        .kwonly("database_authentication_url").def(nb::none()).ann(opt_str)
                        .kwonly("auth_secret_key").def(nb::none()).ann(opt_str)
                        .kwonly("auth_algorithm").def(nb::none()).ann(opt_str)
                        .kwonly("auth_access_token_expire_minutes").def(nb::none()).ann(opt_int)
                        .returns(nb::none()))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.config", exec)
