// vemo_core.plugin.registry: services kept by type and injected into the
// annotated attributes of new objects.
#include "vemo_core/plugin/type_match.h"

namespace vemo::plugin {

using namespace vemo::rt;

bool is_class(nb::handle obj) {
    // An instance of a metaclass derived from type also counts as a class.
    int r = PyObject_IsInstance(obj.ptr(), (PyObject*)&PyType_Type);
    if (r < 0) throw nb::python_error();
    return r;
}

nb::object origin_or_self(nb::handle get_origin, nb::handle obj) {
    nb::object origin = get_origin(obj);
    // Truthiness rather than a None check: get_origin gives None for a plain class, so List[Foo]
    // unwraps to list while Foo stays Foo.
    return truthy(origin) ? origin : nb::borrow(obj);
}

bool key_serves(nb::handle get_origin, nb::handle key, nb::handle target) {
    nb::object base = origin_or_self(get_origin, key);
    // A key that is not a class after unwrapping, such as a string, skips the subclass test and
    // leaves sub at 0.
    int is_type = PyObject_IsInstance(base.ptr(), (PyObject*)&PyType_Type);
    int sub = 0;
    if (is_type > 0) sub = PyObject_IsSubclass(base.ptr(), target.ptr());
    if (is_type < 0 || sub < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        // The swallowed TypeError must be cleared so that no error is left pending on a normal
        // return.
        PyErr_Clear();
        return false;
    }
    return sub != 0;
}

}  // namespace vemo::plugin

namespace {

using namespace vemo::rt;
using namespace vemo::plugin;

// The functions' data slot is this module, so typing's helpers are found
// through its attributes at call time, as a module's globals would be.
nb::object services_of(nb::handle self) { return self.attr(VEMO_ID("_services")); }

nb::object registry_init(Args& a) {
    // A fresh dict per registry, whose insertion order decides which key wins in search_subclass.
    a[0].attr(VEMO_ID("_services")) = nb::dict();
    return nb::none();
}

nb::object registry_register(Args& a) {
    nb::object services = services_of(a[0]);
    // The same key replaces its earlier entry; the key need not be a class, and None may be stored
    // as a value.
    if (PyObject_SetItem(services.ptr(), a[1].ptr(), a[2].ptr()) < 0) throw nb::python_error();
    return nb::none();
}

nb::object registry_get(Args& a) {
    nb::handle service_type = a[1];
    // Keys that are not classes skip the built-in check and go straight to the lookup.
    if (is_class(service_type)) {
        nb::object module = service_type.attr(VEMO_ID("__module__"));
        // get(str) raises TypeError even when register stored something under str.
        int builtin = PyObject_RichCompareBool(module.ptr(), nb::str("builtins").ptr(), Py_EQ);
        if (builtin < 0) throw nb::python_error();
        if (builtin) {
            nb::object name = service_type.attr(VEMO_ID("__name__"));
            nb::object msg = nb::steal(PyUnicode_FromFormat(
                "Built-in type %S cannot be injected. Pass this value directly instead.",
                name.ptr()));
            if (!msg) throw nb::python_error();
            raise_object(nb::handle(PyExc_TypeError)(msg));
        }
    }
    nb::object services = services_of(a[0]);
    // Only the exact key is looked up; unlike inject_services, get does no subclass search.
    int present = PySequence_Contains(services.ptr(), service_type.ptr());
    if (present < 0) throw nb::python_error();
    if (!present) {
        PyObject* name = nullptr;
        // A key without __name__, such as a string, is shown through str().
        if (PyObject_GetOptionalAttr(service_type.ptr(), VEMO_ID("__name__").ptr(), &name) < 0)
            throw nb::python_error();
        nb::object shown = name ? nb::steal(name) : nb::str(service_type);
        nb::object msg =
            nb::steal(PyUnicode_FromFormat("Service %S not registered", shown.ptr()));
        if (!msg) throw nb::python_error();
        raise_object(nb::handle(PyExc_KeyError)(msg));
    }
    // The stored value is returned as it is, so a factory is not called here, unlike during
    // injection.
    return services[service_type];
}

// The exact entry for the hint, or null (also for a registered None).
nb::object exact_service(nb::handle services, nb::handle hint) {
    PyObject* found = nullptr;
    // A plain dict is read directly, and any other mapping assigned to _services is asked through
    // its get method.
    if (PyDict_CheckExact(services.ptr())) {
        if (PyDict_GetItemRef(services.ptr(), hint.ptr(), &found) < 0) throw nb::python_error();
    } else {
        found = PyObject_CallMethodOneArg(services.ptr(), VEMO_ID("get").ptr(), hint.ptr());
        if (!found) throw nb::python_error();
    }
    nb::object service = nb::steal(found);
    // A registered None is treated like a missing key, so the subclass search still runs for that
    // hint.
    if (service.is_valid() && service.is_none()) return nb::object();
    return service;
}

// The value of the first key, in insertion order, whose class subclasses the
// hint's class (None when that key holds None); null when no key matches.
nb::object search_subclass(nb::handle services, nb::handle get_origin, nb::handle hint) {
    // The hint is unwrapped to its origin, so an annotation list[Foo] is matched against list.
    nb::object target = origin_or_self(get_origin, hint);
    nb::object items = services.attr(VEMO_ID("items"))();
    // The first key that serves wins: with B and then C registered, both subclassing A, an A
    // annotation gets B's value.
    for (nb::handle item : items)
        if (key_serves(get_origin, item[0], target)) return item[1];
    return nb::object();
}

nb::object registry_inject(Args& a) {
    nb::handle self = a[0], target = a[1];
    nb::handle module = a.data();
    // get_type_hints resolves the hints of the target's class together with those of its bases, so
    // Plugin's own hints such as name: str are looked up as well.
    nb::object hints = module.attr(VEMO_ID("get_type_hints"))(target.attr(VEMO_ID("__class__")));
    nb::object get_origin = module.attr(VEMO_ID("get_origin"));
    nb::object services = services_of(self);
    nb::object pairs = hints.attr(VEMO_ID("items"))();
    for (nb::handle pair : pairs) {
        nb::object name = pair[0];
        nb::object hint = pair[1];
        nb::object service = exact_service(services, hint);
        if (!service.is_valid()) {
            service = search_subclass(services, get_origin, hint);
            // A hint with no match, or one matched by a key that holds None, is skipped, and any
            // class default for that name stays in place.
            if (!service.is_valid() || service.is_none()) continue;
        }
        // A callable that is not a class is a factory, called afresh for
        // every object injected.
        if (PyCallable_Check(service.ptr()) && !is_class(service)) service = service();
        // The value is set on the object itself and shadows any class attribute of that name.
        if (PyObject_SetAttr(target.ptr(), name.ptr(), service.ptr()) < 0)
            throw nb::python_error();
    }
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m, "Service registry for core services that can be injected into plugins.");
    nb::object typing = import("typing");
    // Because inject_services reads get_origin and get_type_hints from these module attributes
    // when it is called, replacing them here changes how injection resolves hints.
    for (const char* name : {"Any", "Dict", "Type", "TypeVar", "get_origin", "get_type_hints"})
        m.attr(name) = typing.attr(name);
    // T ties register's key type to its instance, and get's argument to its result, in the
    // signatures only; nothing checks this at run time.
    nb::object T = typing.attr("TypeVar")("T");
    m.attr("T") = T;
    nb::object type_t = typing.attr("Type")[T];
    nb::handle none = Py_None;

    m.attr("ServiceRegistry") =
        ClassBuilder("ServiceRegistry", m)
            .doc("Registry for core services that can be injected into plugins.")
            .method(FunctionBuilder("__init__", registry_init)
                        .doc("Create an empty registry.")
                        .param("self"))
            .method(FunctionBuilder("register", registry_register)
                        .doc("Register a service under a type, replacing an earlier one.\n\n"
                             "Args:\n"
                             "    service_type: The type under which the service is found.\n"
                             "    instance: The service: an instance, a class or a factory.")
                        .param("self")
                        .param("service_type").ann(type_t)
                        .param("instance").ann(T)
                        .returns(none))
            .method(FunctionBuilder("get", registry_get)
                        .doc("Get the service registered under exactly this type.\n\n"
                             "Raises:\n"
                             "    TypeError: The type is a built-in type.\n"
                             "    KeyError: Nothing is registered under the type.")
                        .param("self")
                        .param("service_type").ann(type_t)
                        .returns(T))
            .method(FunctionBuilder("inject_services", registry_inject)
                        .doc("Set the target's annotated attributes from the registry.\n\n"
                             "An annotation is served by its exact type, else by the first "
                             "registered type\nthat subclasses it; factories are called for "
                             "each injection.")
                        .data(m)
                        .param("self")
                        .param("target").ann(typing.attr("Any"))
                        .returns(none))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.plugin.registry", exec)
