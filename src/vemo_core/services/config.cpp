// vemo_core.services.config: typed getters of environment variables.
//
// Every call reads os.environ anew, so variables set by the host or loaded
// from a .env file after import are seen; nothing is cached.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// os.environ.get(key): null when unset.
nb::object lookup(nb::handle key) { return environ_get(key); }

// Takes a message made by PyUnicode_FromFormat. Messages are built as Python
// text, not UTF-8, so keys carrying surrogate escapes from the process
// environment still format as str() shows them.
nb::object error_text(PyObject* text) {
    if (!text) throw nb::python_error();
    return nb::steal(text);
}

// Calls a conversion such as int() on the text; a ValueError gives null.
nb::object convert_or_null(nb::handle type, nb::handle text) {
    PyObject* r = PyObject_CallOneArg(type.ptr(), text.ptr());
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// `text in words`. An exact str compares its characters; anything else (a
// str subclass a patched lower() may give) is asked through the
// interpreter's membership test, which lets its own __eq__ answer.
bool text_in(nb::handle text, std::initializer_list<const char*> words) {
    if (PyUnicode_CheckExact(text.ptr())) {
        for (const char* w : words)
            if (PyUnicode_CompareWithASCIIString(text.ptr(), w) == 0) return true;
        return false;
    }
    nb::list options;
    for (const char* w : words) options.append(nb::str(w));
    const int found = PySequence_Contains(nb::tuple(options).ptr(), text.ptr());
    if (found < 0) throw nb::python_error();
    return found != 0;
}

// The boolean reading shared by get_bool and require_as: True, False, or
// null for text that is none of the eight words.
nb::object parse_bool(nb::handle text) {
    nb::object lowered = nb::steal(PyObject_CallMethodNoArgs(text.ptr(), VEMO_ID("lower").ptr()));
    if (!lowered) throw nb::python_error();
    if (text_in(lowered, {"true", "yes", "1", "on"})) return nb::borrow(Py_True);
    if (text_in(lowered, {"false", "no", "0", "off"})) return nb::borrow(Py_False);
    return nb::object();
}

nb::object get_string(Args& a) {
    nb::object value = lookup(a[0]);
    return value.is_valid() ? value : nb::borrow(a[1]);
}

nb::object get_int(Args& a) {
    nb::object value = lookup(a[0]);
    if (!value.is_valid()) return nb::borrow(a[1]);
    nb::object n = convert_or_null((PyObject*)&PyLong_Type, value);
    return n.is_valid() ? n : nb::borrow(a[1]);
}

nb::object get_float(Args& a) {
    nb::object value = lookup(a[0]);
    if (!value.is_valid()) return nb::borrow(a[1]);
    nb::object x = convert_or_null((PyObject*)&PyFloat_Type, value);
    return x.is_valid() ? x : nb::borrow(a[1]);
}

nb::object get_bool(Args& a) {
    nb::object value = lookup(a[0]);
    if (!value.is_valid()) return nb::borrow(a[1]);
    nb::object b = parse_bool(value);
    return b.is_valid() ? b : nb::borrow(a[1]);
}

// get_list(key, separator=",", default=None)
nb::object get_list(Args& a) {
    nb::object value = lookup(a[0]);
    if (!value.is_valid()) return nb::borrow(a[2]);
    nb::object parts = nb::steal(
        PyObject_CallMethodOneArg(value.ptr(), VEMO_ID("split").ptr(), a[1].ptr()));
    if (!parts) throw nb::python_error();
    nb::list out;
    for (nb::handle part : parts) {
        nb::object stripped =
            nb::steal(PyObject_CallMethodNoArgs(part.ptr(), VEMO_ID("strip").ptr()));
        if (!stripped) throw nb::python_error();
        out.append(stripped);
    }
    return out;
}

nb::object require(Args& a) {
    nb::object value = lookup(a[0]);
    if (!value.is_valid())
        raise_object(nb::handle(PyExc_ValueError)(error_text(PyUnicode_FromFormat(
            "Required environment variable %S is not set", a[0].ptr()))));
    return value;
}

// require_as(key, type_): the owner class is reached at call time, so a
// patched require or get_bool on ConfigService is the one that runs.
nb::object require_as(Args& a) {
    nb::handle key = a[0], type_ = a[1];
    nb::handle cls = a.owner();
    nb::object text = cls.attr(VEMO_ID("require"))(key);
    try {
        int is_bool = PyObject_RichCompareBool(type_.ptr(), (PyObject*)&PyBool_Type, Py_EQ);
        if (is_bool < 0) throw nb::python_error();
        if (is_bool) {
            nb::object b = cls.attr(VEMO_ID("get_bool"))(key);
            if (b.is_none()) raise_object(PyExc_ValueError);
            return b;
        }
        return type_(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        nb::object name = type_.attr(VEMO_ID("__name__"));
        raise_object_from(e, nb::handle(PyExc_ValueError)(error_text(PyUnicode_FromFormat(
                                 "Environment variable %S cannot be converted to %S", key.ptr(),
                                 name.ptr()))));
    }
}

void exec(nb::handle m) {
    set_doc(m, "Configuration service for accessing environment variables.");
    nb::object typing = import("typing");
    nb::object optional = typing.attr("Optional");
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::object opt_str = optional[str_t];
    nb::object opt_int = optional[nb::handle((PyObject*)&PyLong_Type)];
    nb::object opt_float = optional[nb::handle((PyObject*)&PyFloat_Type)];
    nb::object opt_bool = optional[nb::handle((PyObject*)&PyBool_Type)];
    nb::object list_str = nb::handle((PyObject*)&PyList_Type)[str_t];
    nb::object opt_list = optional[list_str];
    nb::object U = typing.attr("TypeVar")("U");
    m.attr("U") = U;
    nb::object type_u = typing.attr("Type")[U];

    auto getter = [&](const char* name, Impl impl, const char* doc, nb::handle opt) {
        return FunctionBuilder(name, impl)
            .doc(doc)
            .param("key").ann(str_t)
            .param("default").def(nb::none()).ann(opt)
            .returns(opt);
    };

    m.attr("ConfigService") =
        ClassBuilder("ConfigService", m)
            .doc("Service for accessing environment variables with type conversion.")
            .static_method(getter("get_string", get_string,
                                  "Get an environment variable as text, or the default when unset.",
                                  opt_str))
            .static_method(getter("get_int", get_int,
                                  "Get an environment variable as an integer, or the default when "
                                  "unset or not an integer.",
                                  opt_int))
            .static_method(getter("get_float", get_float,
                                  "Get an environment variable as a float, or the default when "
                                  "unset or not a number.",
                                  opt_float))
            .static_method(getter("get_bool", get_bool,
                                  "Get an environment variable as a boolean.\n\n"
                                  "true/yes/1/on give True and false/no/0/off give False, in any "
                                  "case;\nanything else, or an unset variable, gives the default.",
                                  opt_bool))
            .static_method(FunctionBuilder("get_list", get_list)
                               .doc("Get an environment variable as a list of stripped items "
                                    "split at the separator,\nor the default when unset.")
                               .param("key").ann(str_t)
                               .param("separator").def(nb::str(",")).ann(str_t)
                               .param("default").def(nb::none()).ann(opt_list)
                               .returns(opt_list))
            .static_method(FunctionBuilder("require", require)
                               .doc("Get an environment variable that must be set.\n\n"
                                    "Raises:\n    ValueError: The variable is not set.")
                               .param("key").ann(str_t)
                               .returns(str_t))
            .static_method(FunctionBuilder("require_as", require_as)
                               .doc("Get an environment variable that must be set, converted "
                                    "with type_.\n\n"
                                    "Raises:\n    ValueError: The variable is not set or cannot be "
                                    "converted.")
                               .param("key").ann(str_t)
                               .param("type_").ann(type_u)
                               .returns(U))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.services.config", exec)
