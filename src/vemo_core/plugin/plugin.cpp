// vemo_core.plugin.plugin: the base of the host's plugin classes.
//
// A plugin class names its handler with Plugin.for_handler and receives
// the services of the registry bound to it while an object is created,
// before any initialiser runs.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;

// __new__(cls, *args, **kwargs): the arguments are for the initialisers only.
nb::object plugin_new(Args& a) {
    // The class whose object is being created, which may be any subclass of Plugin.
    nb::handle cls = a[0];
    // The next __new__ along the MRO is called with cls alone, so the creation arguments go only
    // to the initialisers.
    nb::object obj = a.super_attr(cls, VEMO_ID("__new__"))(cls);
    // The registry is read through cls, so one bound on a subclass serves that subclass and its
    // own subclasses, while the class default None means nothing is injected.
    nb::object registry = cls.attr(VEMO_ID("_registry"));
    // Services are set as attributes here, before __init__, so every initialiser can already use
    // them.
    if (!registry.is_none()) registry.attr(VEMO_ID("inject_services"))(obj);
    return obj;
}

// __init__(self, *args, **kwargs)
nb::object plugin_init(Args& a) {
    nb::handle self = a[0];
    nb::object init = a.super_attr(self, VEMO_ID("__init__"));
    // The next __init__ in the MRO gets the extra positional and keyword arguments exactly as
    // passed; a null result means that initialiser raised.
    nb::object r = nb::steal(PyObject_Call(init.ptr(), a[1].ptr(), a[2].ptr()));
    if (!r) throw nb::python_error();
    // The three values are read from the object after the chained initialisers ran, so instance
    // values set before super().__init__ count as well as class attributes.
    nb::object name = self.attr(VEMO_ID("name"));
    nb::object description = self.attr(VEMO_ID("description"));
    nb::object version = self.attr(VEMO_ID("version"));
    // Any falsy value fails, not just the None defaults: name='x', description='', version='1'
    // raises.
    if (!truthy(name) || !truthy(description) || !truthy(version)) {
        nb::object cls_name = self.attr(VEMO_ID("__class__")).attr(VEMO_ID("__name__"));
        // The message names the class, e.g. "Plugin class Foo must set name, description, and
        // version as class attributes".
        nb::object msg = nb::steal(PyUnicode_FromFormat(
            "Plugin class %S must set name, description, and version as class attributes",
            cls_name.ptr()));
        if (!msg) throw nb::python_error();
        raise_object(nb::handle(PyExc_ValueError)(msg));
    }
    return nb::none();
}

// The first class along the MRO that holds _handler_type in its own
// namespace decides, whatever the value; nothing is cached.
nb::object get_handler_type(Args& a) {
    nb::handle cls = a[0];
    nb::object mro = cls.attr(VEMO_ID("__mro__"));
    // The walk starts at cls itself and ends at object.
    for (nb::handle klass : mro) {
        nb::object ns = klass.attr(VEMO_ID("__dict__"));
        // The class's own __dict__ is tested rather than getattr, so an explicit None stored by a
        // subclass stops the search and yields None.
        int has = PySequence_Contains(ns.ptr(), VEMO_ID("_handler_type").ptr());
        if (has < 0) throw nb::python_error();
        // Plugin's own namespace holds _handler_type = None, so an undecorated subclass ends its
        // walk there and gets None.
        if (has) return klass.attr(VEMO_ID("_handler_type"));
    }
    return nb::none();
}

// The decorator returned by for_handler; its data slot is the handler type.
nb::object decorator(Args& a) {
    nb::handle plugin_cls = a[0];
    // The attribute goes into the decorated class's own namespace, which is where get_handler_type
    // looks for it.
    plugin_cls.attr(VEMO_ID("_handler_type")) = a.data();
    // The same class is returned, so the decorated name still refers to it and decorators can be
    // stacked.
    return nb::borrow(plugin_cls);
}

// for_handler's data slot holds the annotation Type['Plugin'].
nb::object for_handler(Args& a) {
    nb::handle type_plugin = a.data();
    // The handler class a[1] is stored in the decorator's data slot rather than captured, and the
    // decorator's signature reads Callable[[Type['Plugin']], Type['Plugin']].
    return FunctionBuilder("decorator", decorator)
        .qualname("Plugin.for_handler.<locals>.decorator")
        .module(nb::str("vemo_core.plugin.plugin"))
        .data(a[1])
        .param("plugin_cls").ann(type_plugin)
        .returns(type_plugin)
        .build();
}

nb::object set_registry(Args& a) {
    // The attribute is set on the class it is called through, so Sub.set_registry(r) binds Sub and
    // its subclasses while Plugin keeps its own value.
    a[0].attr(VEMO_ID("_registry")) = a[1];
    return nb::none();
}

nb::object handler_type(Args& a) {
    // The lookup goes through the object's class at call time, so a subclass that overrides
    // get_handler_type is honoured.
    return a[0].attr(VEMO_ID("__class__")).attr(VEMO_ID("get_handler_type"))();
}

void exec(nb::handle m) {
    set_doc(m, "Plugin base class.\n\n"
               "Plugins declare their handler with Plugin.for_handler and their services\n"
               "as annotated class attributes, which are injected on creation.");
    nb::object typing = import("typing");
    // These names become module attributes, as a Python module's imports would bind its globals.
    for (const char* name : {"Callable", "Optional", "Type"}) m.attr(name) = typing.attr(name);
    nb::object handler_cls = import_from("vemo_core.plugin.handler", "PluginHandler");
    m.attr("PluginHandler") = handler_cls;
    nb::object registry_cls = import_from("vemo_core.plugin.registry", "ServiceRegistry");
    m.attr("ServiceRegistry") = registry_cls;

    nb::object optional = typing.attr("Optional");
    nb::object type_ = typing.attr("Type");
    nb::object opt_handler_type = optional[type_[handler_cls]];
    // Type['Plugin'] uses a string forward reference, since the class does not exist yet while its
    // annotations are being built.
    nb::object type_plugin = type_[nb::str("Plugin")];
    nb::list decorator_params;
    decorator_params.append(type_plugin);
    // Callable takes the list of parameter types and then the return type.
    nb::object decorator_t = typing.attr("Callable")[nb::make_tuple(decorator_params, type_plugin)];
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle none = Py_None;

    // The None defaults are rejected by __init__ for name, description and version, and they mean
    // "no handler" and "no registry" for the other two.
    m.attr("Plugin") =
        ClassBuilder("Plugin", m)
            .doc("Base class for plugins.\n\n"
                 "Subclasses set name, description and version, are decorated with\n"
                 "Plugin.for_handler(HandlerClass), and annotate the services they need.")
            .annotation("name", str_t)
            .annotation("description", str_t)
            .annotation("version", str_t)
            .annotation("_handler_type", opt_handler_type)
            .annotation("_registry", optional[registry_cls])
            .attr("name", none)
            .attr("description", none)
            .attr("version", none)
            .attr("_handler_type", none)
            .attr("_registry", none)
            .method(FunctionBuilder("__init__", plugin_init)
                        .doc("Check that name, description and version are set.\n\n"
                             "Raises:\n    ValueError: One of them is missing or empty.")
                        .param("self")
                        .varargs("args")
                        .varkw("kwargs"))
            .class_method(FunctionBuilder("get_handler_type", get_handler_type)
                              .doc("Return the handler type declared for this plugin class, or "
                                   "None.")
                              .param("cls")
                              .returns(opt_handler_type))
            .class_method(FunctionBuilder("for_handler", for_handler)
                              .doc("Return a class decorator that declares the plugin's handler "
                                   "type.")
                              .data(type_plugin)
                              .param("cls")
                              .param("handler_type").ann(type_[handler_cls])
                              .returns(decorator_t))
            .class_method(FunctionBuilder("set_registry", set_registry)
                              .doc("Bind the registry from which new objects of this class "
                                   "receive services.")
                              .param("cls")
                              .param("registry").ann(registry_cls)
                              .returns(none))
            .property(FunctionBuilder("handler_type", handler_type)
                          .doc("The handler type declared for this plugin's class.")
                          .param("self")
                          .returns(opt_handler_type))
            .method(FunctionBuilder("__new__", plugin_new)
                        .doc("Create the plugin and inject its services before any "
                             "initialiser runs.")
                        .param("cls")
                        .varargs("args")
                        .varkw("kwargs"))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.plugin.plugin", exec)
