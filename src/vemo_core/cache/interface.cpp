// vemo_core.cache.interface: the cache contract and the format of its keys.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// build_key(namespace, *args): the namespace, then str() of each argument,
// joined by "::". With no argument the namespace comes back as it was given.
nb::object build_key(Args& a) {
    // Example: build_key("user", 42, None) builds the list ["user", "42", "None"] and returns
    // "user::42::None".
    nb::handle ns = a[0];
    nb::handle args = a[1];
    // args is the varargs tuple the call machinery builds, so its size is read with the unchecked
    // tuple macro.
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // With no parts, the namespace object itself is returned without str() or any type check, so
    // build_key(5) gives back the integer 5.
    if (n == 0) return nb::borrow(ns);
    // Slot 0 holds the namespace and slot i+1 holds str() of argument i. PyList_SET_ITEM steals a
    // reference, so the namespace gets a fresh reference first, while the new string from
    // PyObject_Str is handed over directly. If str() fails partway, the slots not yet filled are
    // still NULL, which list deallocation tolerates.
    nb::object parts = nb::steal(PyList_New(n + 1));
    if (!parts) throw nb::python_error();
    PyList_SET_ITEM(parts.ptr(), 0, Py_NewRef(ns.ptr()));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* text = PyObject_Str(PyTuple_GET_ITEM(args.ptr(), i));
        if (!text) throw nb::python_error();
        PyList_SET_ITEM(parts.ptr(), i + 1, text);
    }
    // Joining reports a namespace that is not text the way str.join does.
    PyObject* key = PyUnicode_Join(VEMO_ID("::").ptr(), parts.ptr());
    if (!key) throw nb::python_error();
    return nb::steal(key);
}

// The contract's operations do nothing; implementations override them.
nb::object do_nothing(Args&) { return nb::none(); }

// exec re-exports the typing names used in the annotations and creates the type variable T that
// ties get's clazz argument to its return type.
void exec(nb::handle m) {
    set_doc(m,
            "Caching Interface.\n\n"
            "The contract every cache service of vemo_core follows, and the rule that\n"
            "builds cache keys from a namespace and its arguments.");
    nb::object typing = import("typing");
    nb::object any = typing.attr("Any");
    nb::object type_ = typing.attr("Type");
    nb::object type_var = typing.attr("TypeVar");
    m.attr("Any") = any;
    m.attr("Type") = type_;
    m.attr("TypeVar") = type_var;
    nb::object t = type_var("T");
    // T's __module__ is set to this module's name, so it reports itself as defined here.
    t.attr(VEMO_ID("__module__")) = m.attr(VEMO_ID("__name__"));
    m.attr("T") = t;

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;

    // set, get and delete all share do_nothing, which accepts any arguments and returns None. On
    // the base class, set and delete have no effect and get always reports a miss. build_key is a
    // static method, callable on the class or on any instance.
    m.attr("CacheService") =
        ClassBuilder("CacheService", m)
            .doc("Cache interface template.")
            .static_method(FunctionBuilder("build_key", build_key)
                               .doc("Build a cache key.\n\n"
                                    "Args:\n"
                                    "    namespace: The key's namespace.\n"
                                    "    *args: Further parts of the key, each taken as str().\n\n"
                                    "Returns:\n"
                                    "    The namespace and the parts joined by \"::\".")
                               .param("namespace").ann(str_t)
                               .varargs("args").ann(any)
                               .returns(str_t))
            .method(FunctionBuilder("set", do_nothing)
                        .doc("Store a value under a key.\n\n"
                             "Args:\n"
                             "    key: The cache key.\n"
                             "    value: The text to store.\n"
                             "    ttl: Seconds until the entry expires; None keeps it.")
                        .param("self")
                        .param("key").ann(str_t)
                        .param("value").ann(str_t)
                        .param("ttl").def(nb::none()).ann(optional(int_t)))
            .method(FunctionBuilder("get", do_nothing)
                        .doc("Read the value under a key.\n\n"
                             "Args:\n"
                             "    key: The cache key.\n"
                             "    clazz: Optional class to build from the stored JSON object.\n\n"
                             "Returns:\n"
                             "    None when nothing is stored, else the text or a clazz "
                             "instance.")
                        .param("self")
                        .param("key").ann(str_t)
                        .param("clazz").def(nb::none()).ann(optional(nb::object(type_[t])))
                        .returns(optional(t)))
            .method(FunctionBuilder("delete", do_nothing)
                        .doc("Remove the entry under a key; a missing key is no error.\n\n"
                             "Args:\n"
                             "    key: The cache key.")
                        .param("self")
                        .param("key").ann(str_t)
                        .returns(nb::none()))
            .build();
}

}  // namespace

// The module is created under this dotted name, and exec runs on it to fill it in.
VEMO_MODULE("vemo_core.cache.interface", exec)
