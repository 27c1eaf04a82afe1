// The registration and lookup methods of PluginManager, part of the module
// vemo_core.plugin.manager (see manager.h). None of them takes the class lock.
#include "vemo_core/plugin/manager.h"

namespace vemo::plugin {

using namespace vemo::rt;

namespace {

// The union test of the annotation pre-check: Optional[X] / Union[...] by
// their origin, X | None by a None among the arguments.
bool is_union(nb::handle annotation, nb::handle union_form) {
    // A missing __origin__ is not an error. It simply leaves origin null and moves on to the
    // second test.
    PyObject* origin = nullptr;
    if (PyObject_GetOptionalAttr(annotation.ptr(), VEMO_ID("__origin__").ptr(), &origin) < 0)
        throw nb::python_error();
    if (origin) {
        // Optional[X] and Union[...] both report the module's typing.Union as their origin, and
        // the comparison is by identity.
        bool same = origin == union_form.ptr();
        Py_DECREF(origin);
        if (same) return true;
    }
    // This test is reached when there is no __origin__ or it is not Union. An object without
    // __or__ is never counted as a union.
    PyObject* op = nullptr;
    if (PyObject_GetOptionalAttr(annotation.ptr(), VEMO_ID("__or__").ptr(), &op) < 0)
        throw nb::python_error();
    if (!op) return false;
    Py_DECREF(op);
    // Every class has __or__ through type, so classes are answered False here, before __args__ is
    // read. For a non-class such as int | None, __args__ is (int, NoneType), and the NoneType
    // entry returns true.
    if (is_class(annotation)) return false;
    nb::object args = annotation.attr(VEMO_ID("__args__"));
    for (nb::handle arg : args)
        if (arg.ptr() == (PyObject*)Py_TYPE(Py_None)) return true;
    return false;
}

// Whether some key of the registry, in insertion order, serves the target.
bool served(nb::handle services, nb::handle get_origin, nb::handle target) {
    // Stops at the first registry key that key_serves accepts for the target. A registry with no
    // keys serves nothing.
    for (nb::handle key : services)
        if (key_serves(get_origin, key, target)) return true;
    return false;
}

// Only actual classes whose __module__ is "builtins" count, such as int, str or dict. A
// subscripted form like List[int] is not a class, so it goes on to the later tests.
bool is_builtin_class(nb::handle annotation) {
    if (!is_class(annotation)) return false;
    nb::object module = annotation.attr(VEMO_ID("__module__"));
    int eq = PyObject_RichCompareBool(module.ptr(), nb::str("builtins").ptr(), Py_EQ);
    if (eq < 0) throw nb::python_error();
    return eq;
}

// Logs, without changing anything, which of the class's own annotations the
// registry cannot serve: unions by attribute name, other types by type name.
void report_annotations(nb::handle module, nb::handle plugin_class, nb::handle handler_type,
                        nb::handle registry) {
    // A class without __annotations__ is treated as having an empty dict, so nothing is reported.
    PyObject* raw = nullptr;
    if (PyObject_GetOptionalAttr(plugin_class.ptr(), VEMO_ID("__annotations__").ptr(), &raw) < 0)
        throw nb::python_error();
    nb::object annotations = raw ? nb::steal(raw) : nb::dict();
    nb::object union_form = module.attr(VEMO_ID("Union"));
    nb::object get_origin = module.attr(VEMO_ID("get_origin"));
    nb::object services = registry.attr(VEMO_ID("_services"));
    nb::list unions, missing;
    for (nb::handle item : annotations.attr(VEMO_ID("items"))()) {
        std::vector<nb::object> pair = unpack(item, 2);
        nb::handle name = pair[0], annotation = pair[1];
        // The tests run in a fixed order: builtin classes are skipped first, then unions are
        // collected by attribute name, and only then are the remaining annotations looked up in
        // the registry. A field annotated int is therefore never reported as missing.
        if (is_builtin_class(annotation)) continue;
        if (is_union(annotation, union_form)) {
            unions.append(name);
            continue;
        }
        nb::object target = origin_or_self(get_origin, annotation);
        if (served(services, get_origin, target)) continue;
        // The reported type is taken from __name__ when the annotation has one, otherwise from
        // str(annotation).
        PyObject* type_name = nullptr;
        if (PyObject_GetOptionalAttr(annotation.ptr(), VEMO_ID("__name__").ptr(), &type_name) < 0)
            throw nb::python_error();
        missing.append(type_name ? nb::steal(type_name) : nb::str(annotation));
    }
    // When every annotation is served or skipped, nothing is logged.
    if (!nb::len(unions) && !nb::len(missing)) return;
    nb::object logging = module.attr(VEMO_ID("logging"));
    nb::object plugin_name = plugin_class.attr(VEMO_ID("__name__"));
    nb::object handler_name = handler_type.attr(VEMO_ID("__name__"));
    nb::str sep(", ");
    // Two separate warnings are possible, and each joins its names with ", ". For example: "Plugin
    // P using handler H could not inject the following services: Foo, Bar".
    if (nb::len(unions))
        logging.attr(VEMO_ID("warning"))(text(PyUnicode_FromFormat(
            "Plugin %S using handler %S has Union types which are not supported for "
            "injection: %S",
            plugin_name.ptr(), handler_name.ptr(), sep.attr("join")(unions).ptr())));
    if (nb::len(missing))
        logging.attr(VEMO_ID("warning"))(text(PyUnicode_FromFormat(
            "Plugin %S using handler %S could not inject the following services: %S",
            plugin_name.ptr(), handler_name.ptr(), sep.attr("join")(missing).ptr())));
}

// plugin_class(**additional_params), with the interpreter's refusal of a
// value that is not a mapping.
nb::object create_plugin(nb::handle plugin_class, nb::handle additional_params) {
    // A falsy value (None or an empty mapping) leads to a plain call with no arguments.
    if (!truthy(additional_params)) return plugin_class();
    nb::dict kwargs;
    // A dict is copied into the fresh kwargs dict, so the call receives a new dict rather than the
    // caller's object.
    if (PyDict_Check(additional_params.ptr())) {
        if (PyDict_Update(kwargs.ptr(), additional_params.ptr()) < 0) throw nb::python_error();
    } else {
        PyObject* keys = nullptr;
        // A non-dict is accepted when it has a keys attribute, which is the same rule the
        // interpreter applies to ** arguments.
        if (PyObject_GetOptionalAttr(additional_params.ptr(), VEMO_ID("keys").ptr(), &keys) < 0)
            throw nb::python_error();
        if (!keys) {
            nb::object qualname = plugin_class.attr(VEMO_ID("__qualname__"));
            nb::object owner = plugin_class.attr(VEMO_ID("__module__"));
            // The message prefix is "MyPlugin()" when __module__ is "builtins" or not a string,
            // and "pkg.mod.MyPlugin()" otherwise. A list would give "pkg.mod.MyPlugin() argument
            // after ** must be a mapping, not list".
            bool plain = !PyUnicode_Check(owner.ptr()) ||
                         PyUnicode_CompareWithASCIIString(owner.ptr(), "builtins") == 0;
            nb::object shown = plain ? text(PyUnicode_FromFormat("%S()", qualname.ptr()))
                                     : text(PyUnicode_FromFormat("%S.%S()", owner.ptr(),
                                                                 qualname.ptr()));
            raise_text(PyExc_TypeError,
                       PyUnicode_FromFormat("%U argument after ** must be a mapping, not %s",
                                            shown.ptr(),
                                            Py_TYPE(additional_params.ptr())->tp_name));
        }
        Py_DECREF(keys);
        // With override set to 1, the merge reads the mapping through keys() and item access, and
        // later keys overwrite earlier ones.
        if (PyDict_Merge(kwargs.ptr(), additional_params.ptr(), 1) < 0) throw nb::python_error();
    }
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject* plugin = PyObject_Call(plugin_class.ptr(), empty.ptr(), kwargs.ptr());
    if (!plugin) throw nb::python_error();
    return nb::steal(plugin);
}

}  // namespace

// _prepare_plugin_registration(self, plugin_class, additional_params=None)
nb::object prepare_registration(Args& a) {
    nb::handle self = a[0], plugin_class = a[1], additional_params = a[2];
    nb::handle module = a.data();
    nb::object plugin_name = plugin_class.attr(VEMO_ID("__name__"));
    // get_handler_type is called twice: once here to test it, and again on the next line to use
    // it. A falsy result, such as None, raises ValueError naming the plugin.
    if (!truthy(plugin_class.attr(VEMO_ID("get_handler_type"))()))
        raise_text(PyExc_ValueError,
                   PyUnicode_FromFormat("Plugin %S must specify a handler type using "
                                        "@Plugin.for_handler decorator",
                                        plugin_name.ptr()));
    nb::object handler_type = plugin_class.attr(VEMO_ID("get_handler_type"))();

    nb::object handler = nb::none(), registry = nb::none();
    nb::object handlers = self.attr(VEMO_ID("_handlers"));
    // _handlers is scanned in the order the handlers were given to __init__. The first handler
    // whose class is the declared type or a subclass of it wins. With handlers [A(), B()] where B
    // subclasses A, a plugin declared for A gets the A handler.
    for (nb::handle item : handlers.attr(VEMO_ID("items"))()) {
        std::vector<nb::object> pair = unpack(item, 2);
        int fits = PyObject_IsSubclass((PyObject*)Py_TYPE(pair[1].ptr()), handler_type.ptr());
        if (fits < 0) throw nb::python_error();
        if (fits) {
            handler = pair[1];
            // The registry is found under the same class key as the chosen handler.
            registry = self.attr(VEMO_ID("_handler_registries"))[pair[0]];
            break;
        }
    }
    if (!truthy(handler)) {
        nb::object handler_name = handler_type.attr(VEMO_ID("__name__"));
        // Reached when no handler matched; the message names both the plugin and the declared
        // handler type.
        raise_text(PyExc_RuntimeError,
                   PyUnicode_FromFormat("Plugin %S requires handler %S or a subclass, but none "
                                        "was provided",
                                        plugin_name.ptr(), handler_name.ptr()));
    }

    module.attr(VEMO_ID("logging"))
        .attr(VEMO_ID("info"))(text(PyUnicode_FromFormat("Initializing plugin %S",
                                                         plugin_name.ptr())));
    // This only logs warnings about annotations. Registration goes ahead whatever it reports.
    report_annotations(module, plugin_class, handler_type, registry);

    // The registry is set on the plugin class before create_plugin, so it is already in place when
    // plugin_class(...) runs.
    plugin_class.attr(VEMO_ID("set_registry"))(registry);
    nb::object plugin = create_plugin(plugin_class, additional_params);
    // The plugin is stored under its name attribute. Registering another plugin with the same name
    // replaces the earlier entry.
    self.attr(VEMO_ID("_plugins"))[plugin.attr(VEMO_ID("name"))] = plugin;
    // register_plugin and aregister_step read this tuple positionally: index 0 is the handler and
    // index 3 is the plugin.
    return nb::make_tuple(handler, registry, handler_type, plugin);
}

// register_plugin(self, plugin_class, custom_initializer=None, additional_params=None)
nb::object register_plugin(Args& a) {
    nb::handle self = a[0], custom_initializer = a[2];
    // The call goes through self, so an overriding _prepare_plugin_registration is used. a[1] is
    // plugin_class and a[3] is additional_params.
    std::vector<nb::object> prepared =
        unpack(self.attr(VEMO_ID("_prepare_plugin_registration"))(a[1], a[3]), 4);
    nb::handle handler = prepared[0], plugin = prepared[3];
    // The handler's class method runs first, with the handler as instance, and custom_initializer
    // runs only after it returns.
    nb::handle((PyObject*)Py_TYPE(handler.ptr()))
        .attr(VEMO_ID("initialize_plugin"))(handler, plugin);
    // custom_initializer is called synchronously and its return value is ignored.
    if (!custom_initializer.is_none()) custom_initializer(plugin);
    return nb::none();
}

namespace {

// The locals of aregister_plugin's coroutine.
enum Local : size_t { kSelf, kPluginClass, kCustom, kParams, kModule, kHandler, kPlugin };
// The coroutine's resume points. kStart is the first send. kHandlerDone follows an awaited
// ainitialize_plugin. kCustomDone follows an awaited custom initialiser and ends the coroutine
// through the default branch.
enum State : int { kStart, kHandlerDone, kCustomDone };

bool is_coroutine_function(nb::handle module, nb::handle fn) {
    return truthy(module.attr(VEMO_ID("asyncio")).attr(VEMO_ID("iscoroutinefunction"))(fn));
}

// Runs the caller's initialiser: awaited when it is a coroutine function.
nb::object run_custom(Frame& frame) {
    nb::handle custom = frame.local(kCustom);
    if (custom.is_none()) return nb::none();
    // A coroutine function is awaited with kCustomDone as the resume state, and the result of that
    // await is not used. A plain callable is called directly and its result is dropped.
    if (is_coroutine_function(frame.local(kModule), custom))
        return frame.await_(custom(frame.local(kPlugin)), kCustomDone);
    custom(frame.local(kPlugin));
    return nb::none();
}

// The second argument, the value sent in on resumption, is not used by any state.
nb::object aregister_step(Frame& frame, nb::handle) {
    switch (frame.state()) {
        case kStart: {
            nb::handle self = frame.local(kSelf);
            std::vector<nb::object> prepared =
                unpack(self.attr(VEMO_ID("_prepare_plugin_registration"))(
                           frame.local(kPluginClass), frame.local(kParams)),
                       4);
            // The handler and plugin are kept in the frame's locals because run_custom needs the
            // plugin after an await, when this call's C++ locals are gone.
            frame.set_local(kHandler, prepared[0]);
            frame.set_local(kPlugin, prepared[3]);
            nb::handle handler = prepared[0], plugin = prepared[3];
            nb::handle handler_cls = (PyObject*)Py_TYPE(handler.ptr());
            nb::object ainit = handler_cls.attr(VEMO_ID("ainitialize_plugin"));
            // If the class's ainitialize_plugin is not recognised as a coroutine function, it is
            // not called at all, and the synchronous initialize_plugin runs instead.
            if (is_coroutine_function(frame.local(kModule), ainit))
                return frame.await_(ainit(handler, plugin), kHandlerDone);
            handler_cls.attr(VEMO_ID("initialize_plugin"))(handler, plugin);
            return run_custom(frame);
        }
        case kHandlerDone: return run_custom(frame);
        // kCustomDone, and any other state, finishes with None.
        default: return nb::none();
    }
}

}  // namespace

// aregister_plugin(self, plugin_class, custom_initializer=None, additional_params=None):
// nothing runs until the coroutine is first sent to.
nb::object aregister_plugin(Args& a) {
    // The tuple's order matches the Local enum. kHandler and kPlugin start as None and are filled
    // in during kStart.
    nb::object locals = nb::make_tuple(a[0], a[1], a[2], a[3], a.data(), nb::none(), nb::none());
    return make_coroutine(aregister_step, locals, VEMO_ID("aregister_plugin"),
                          nb::str("PluginManager.aregister_plugin"));
}

// ------------------------------------------------------------------ lookups

nb::object get_plugin(Args& a) {
    // dict.get returns None for a name that was never registered.
    return a[0].attr(VEMO_ID("_plugins")).attr(VEMO_ID("get"))(a[1]);
}

nb::object get_plugins(Args& a) {
    nb::handle self = a[0], handler_type = a[1], plugin_names = a[2];
    nb::object values = self.attr(VEMO_ID("_plugins")).attr(VEMO_ID("values"))();
    // The values are copied into a list, so filtering never changes _plugins.
    nb::list plugins = nb::steal<nb::list>(PySequence_List(values.ptr()));
    if (!plugins) throw nb::python_error();
    if (!handler_type.is_none()) {
        nb::list kept;
        for (nb::handle plugin : plugins) {
            // Each plugin's handler_type attribute is read. Plugins with a falsy handler_type are
            // dropped whenever a filter type is given.
            nb::object declared = plugin.attr(VEMO_ID("handler_type"));
            if (!truthy(declared)) continue;
            // The test is a subclass test. Filtering by Base keeps plugins declared for Base or
            // for any of its subclasses.
            int sub = PyObject_IsSubclass(declared.ptr(), handler_type.ptr());
            if (sub < 0) throw nb::python_error();
            if (sub) kept.append(plugin);
        }
        plugins = kept;
    }
    if (!plugin_names.is_none()) {
        nb::list kept;
        for (nb::handle plugin : plugins) {
            nb::object name = plugin.attr(VEMO_ID("name"));
            // The name filter runs after the type filter and uses `in`, so any container works.
            // The result keeps the order of _plugins, not the order of plugin_names.
            int in = PySequence_Contains(plugin_names.ptr(), name.ptr());
            if (in < 0) throw nb::python_error();
            if (in) kept.append(plugin);
        }
        plugins = kept;
    }
    return plugins;
}

namespace {

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

}  // namespace

nb::object get_handlers(Args& a) {
    nb::handle self = a[0], handler_type = a[1];
    nb::object handlers = self.attr(VEMO_ID("_handlers")).attr(VEMO_ID("values"))();
    nb::list out;
    // Handlers are matched with isinstance, in the order they were given to __init__. With
    // handler_type None, every handler is returned.
    for (nb::handle handler : handlers)
        if (handler_type.is_none() || is_instance(handler, handler_type)) out.append(handler);
    return out;
}

nb::object get_handler(Args& a) {
    nb::handle self = a[0], handler_type = a[1];
    nb::object handlers = self.attr(VEMO_ID("_handlers")).attr(VEMO_ID("values"))();
    // The first handler in insertion order that is an instance of handler_type is returned.
    for (nb::handle handler : handlers)
        if (is_instance(handler, handler_type)) return nb::borrow(handler);
    nb::object name = handler_type.attr(VEMO_ID("__name__"));
    // HandlerNotFoundError is read from the module at call time, and the message names the type,
    // for example "No handler of type FooHandler found".
    raise_text(a.data().attr(VEMO_ID("HandlerNotFoundError")).ptr(),
               PyUnicode_FromFormat("No handler of type %S found", name.ptr()));
}

}  // namespace vemo::plugin
