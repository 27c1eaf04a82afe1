// vemo_core.plugin.manager: the plugin manager hosts run the plugin system
// through.
//
// Instances are one per process or one per key, created and initialised
// once under one class-wide lock. Every method's data slot is this module,
// so its imports (load_dotenv, Path, logging, asyncio, ServiceRegistry,
// ConfigService, ...) are found through its attributes at call time, as a
// module's globals would be, and can be patched there.
#include "runtime/runtime.h"

#include <vector>

namespace {

using namespace vemo::rt;

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

bool is_class(nb::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), (PyObject*)&PyType_Type);
    if (r < 0) throw nb::python_error();
    return r;
}

nb::object text(PyObject* formatted) {
    if (!formatted) throw nb::python_error();
    return nb::steal(formatted);
}

[[noreturn]] void raise_text(PyObject* type, PyObject* formatted) {
    raise_object(nb::handle(type)(text(formatted)));
}

// Holds the class lock for a scope, like `with cls._lock:`.
class LockGuard {
  public:
    explicit LockGuard(nb::handle lock) : lock_(nb::borrow(lock)) {
        lock_.attr(VEMO_ID("acquire"))();
    }
    ~LockGuard() {
        // An error may be in flight on the way out; keep it while releasing.
        PyObject* pending = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VEMO_ID("release").ptr());
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
        PyErr_SetRaisedException(pending);
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    nb::object lock_;
};

// `a, b, ... = obj` with the interpreter's messages.
std::vector<nb::object> unpack(nb::handle obj, size_t n) {
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_text(PyExc_TypeError, PyUnicode_FromFormat("cannot unpack non-iterable %s object",
                                                             Py_TYPE(obj.ptr())->tp_name));
        }
        throw nb::python_error();
    }
    std::vector<nb::object> out;
    for (;;) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        if (out.size() == n) {
            Py_DECREF(item);
            raise_text(PyExc_ValueError,
                       PyUnicode_FromFormat("too many values to unpack (expected %zu)", n));
        }
        out.push_back(nb::steal(item));
    }
    if (out.size() < n)
        raise_text(PyExc_ValueError,
                   PyUnicode_FromFormat("not enough values to unpack (expected %zu, got %zu)", n,
                                        out.size()));
    return out;
}

// ------------------------------------------------------------ construction

// __new__(cls, *, handlers=None, env_file=None, global_services=(), key_instance=None)
nb::object manager_new(Args& a) {
    nb::handle cls = a[0], handlers = a[1], key = a[4];
    LockGuard guard(cls.attr(VEMO_ID("_lock")));
    auto create = [&]() {
        nb::object instance = a.super_attr(cls, VEMO_ID("__new__"))(cls);
        instance.attr(VEMO_ID("_key_instance")) = key;
        instance.attr(VEMO_ID("_initialized")) = nb::borrow(Py_False);
        return instance;
    };
    if (!key.is_none()) {
        nb::object instances = cls.attr(VEMO_ID("_multi_instance"));
        int known = PySequence_Contains(instances.ptr(), key.ptr());
        if (known < 0) throw nb::python_error();
        if (!known) {
            if (handlers.is_none()) {
                nb::object shown = nb::steal(PyObject_Format(key.ptr(), nullptr));
                if (!shown) throw nb::python_error();
                raise_text(PyExc_ValueError,
                           PyUnicode_FromFormat("handlers must be provided when creating "
                                                "instance '%U' for the first time",
                                                shown.ptr()));
            }
            nb::object instance = create();
            instances[key] = instance;
            cls.attr(VEMO_ID("_multi_initialized"))[key] = nb::borrow(Py_False);
        }
        return instances[key];
    }
    if (cls.attr(VEMO_ID("_instance")).is_none()) {
        if (handlers.is_none())
            raise(PyExc_ValueError, "handlers must be provided when creating the first instance");
        cls.attr(VEMO_ID("_instance")) = create();
    }
    return cls.attr(VEMO_ID("_instance"));
}

// One handler's registry: a fresh ConfigService, the global services under
// their own classes, then the handler's injections; later entries replace
// earlier ones of the same key.
nb::object build_registry(nb::handle module, nb::handle handler, nb::handle global_services) {
    nb::object registry = module.attr(VEMO_ID("ServiceRegistry"))();
    nb::object register_ = registry.attr(VEMO_ID("register"));
    nb::object config_cls = module.attr(VEMO_ID("ConfigService"));
    register_(config_cls, config_cls());
    for (nb::handle service : global_services)
        register_(nb::handle((PyObject*)Py_TYPE(service.ptr())), service);
    nb::handle handler_cls = (PyObject*)Py_TYPE(handler.ptr());
    nb::object injections = handler_cls.attr(VEMO_ID("create_injections"))(handler);
    for (nb::handle item : injections.attr(VEMO_ID("items"))()) {
        std::vector<nb::object> pair = unpack(item, 2);
        register_(pair[0], pair[1]);
    }
    return registry;
}

// __init__(self, *, handlers=None, env_file=None, global_services=(), key_instance=None)
//
// The instance is marked initialised only once everything below has
// succeeded: a failed .env load or handler injection leaves it unmarked, so
// the next construction initialises it again instead of handing out a
// half-built manager for the rest of the process.
nb::object manager_init(Args& a) {
    nb::handle self = a[0], handlers = a[1], env_file = a[2], global_services = a[3],
               key = a[4];
    nb::handle module = a.data();
    LockGuard guard(self.attr(VEMO_ID("_lock")));
    if (!key.is_none()) {
        nb::object marks = self.attr(VEMO_ID("_multi_initialized"));
        if (truthy(marks.attr(VEMO_ID("get"))(key, nb::borrow(Py_False)))) return nb::none();
    } else if (truthy(self.attr(VEMO_ID("_initialized")))) {
        return nb::none();
    }
    if (!truthy(handlers)) raise(PyExc_ValueError, "At least one plugin handler must be provided");

    self.attr(VEMO_ID("_load_environment"))(env_file);

    nb::dict registries, plugins, by_class;
    self.attr(VEMO_ID("_handler_registries")) = registries;
    self.attr(VEMO_ID("_plugins")) = plugins;
    self.attr(VEMO_ID("_handlers")) = by_class;
    for (nb::handle handler : handlers) {
        nb::handle handler_cls = (PyObject*)Py_TYPE(handler.ptr());
        nb::object registry = build_registry(module, handler, global_services);
        registries[handler_cls] = registry;
        by_class[handler_cls] = handler;
    }

    if (!key.is_none()) self.attr(VEMO_ID("_multi_initialized"))[key] = nb::borrow(Py_True);
    else self.attr(VEMO_ID("_initialized")) = nb::borrow(Py_True);
    return nb::none();
}

// _load_environment(self, env_file=None): the named file, else the first
// .env in the working directory or up to three of its parents.
nb::object load_environment(Args& a) {
    nb::handle module = a.data(), env_file = a[1];
    if (truthy(env_file)) {
        module.attr(VEMO_ID("load_dotenv"))(env_file);
        return nb::none();
    }
    nb::object dir = module.attr(VEMO_ID("Path")).attr(VEMO_ID("cwd"))();
    nb::object found;
    nb::str name(".env");
    for (int look = 0; look < 4; ++look) {
        nb::object candidate = nb::steal(PyNumber_TrueDivide(dir.ptr(), name.ptr()));
        if (!candidate) throw nb::python_error();
        if (truthy(candidate.attr(VEMO_ID("exists"))())) {
            found = candidate;
            break;
        }
        dir = dir.attr(VEMO_ID("parent"));
    }
    if (found.is_valid()) module.attr(VEMO_ID("load_dotenv"))(found);
    return nb::none();
}

// ------------------------------------------------------------ registration

// The union test of the annotation pre-check: Optional[X] / Union[...] by
// their origin, X | None by a None among the arguments.
bool is_union(nb::handle annotation, nb::handle union_form) {
    PyObject* origin = nullptr;
    if (PyObject_GetOptionalAttr(annotation.ptr(), VEMO_ID("__origin__").ptr(), &origin) < 0)
        throw nb::python_error();
    if (origin) {
        bool same = origin == union_form.ptr();
        Py_DECREF(origin);
        if (same) return true;
    }
    PyObject* op = nullptr;
    if (PyObject_GetOptionalAttr(annotation.ptr(), VEMO_ID("__or__").ptr(), &op) < 0)
        throw nb::python_error();
    if (!op) return false;
    Py_DECREF(op);
    if (is_class(annotation)) return false;
    nb::object args = annotation.attr(VEMO_ID("__args__"));
    for (nb::handle arg : args)
        if (arg.ptr() == (PyObject*)Py_TYPE(Py_None)) return true;
    return false;
}

// get_origin(obj) when truthy, else obj.
nb::object origin_or_self(nb::handle get_origin, nb::handle obj) {
    nb::object origin = get_origin(obj);
    return truthy(origin) ? origin : nb::borrow(obj);
}

// Whether some key of the registry (in insertion order) is a class that
// subclasses the target; keys the tests refuse with TypeError are passed over.
bool served(nb::handle services, nb::handle get_origin, nb::handle target) {
    for (nb::handle key : services) {
        nb::object base = origin_or_self(get_origin, key);
        int is_type = PyObject_IsInstance(base.ptr(), (PyObject*)&PyType_Type);
        int sub = 0;
        if (is_type > 0) sub = PyObject_IsSubclass(base.ptr(), target.ptr());
        if (is_type < 0 || sub < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
            PyErr_Clear();
            continue;
        }
        if (sub) return true;
    }
    return false;
}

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
        if (is_builtin_class(annotation)) continue;
        if (is_union(annotation, union_form)) {
            unions.append(name);
            continue;
        }
        nb::object target = origin_or_self(get_origin, annotation);
        if (served(services, get_origin, target)) continue;
        PyObject* type_name = nullptr;
        if (PyObject_GetOptionalAttr(annotation.ptr(), VEMO_ID("__name__").ptr(), &type_name) < 0)
            throw nb::python_error();
        missing.append(type_name ? nb::steal(type_name) : nb::str(annotation));
    }
    if (!nb::len(unions) && !nb::len(missing)) return;
    nb::object logging = module.attr(VEMO_ID("logging"));
    nb::object plugin_name = plugin_class.attr(VEMO_ID("__name__"));
    nb::object handler_name = handler_type.attr(VEMO_ID("__name__"));
    nb::str sep(", ");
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
    if (!truthy(additional_params)) return plugin_class();
    nb::dict kwargs;
    if (PyDict_Check(additional_params.ptr())) {
        if (PyDict_Update(kwargs.ptr(), additional_params.ptr()) < 0) throw nb::python_error();
    } else {
        PyObject* keys = nullptr;
        if (PyObject_GetOptionalAttr(additional_params.ptr(), VEMO_ID("keys").ptr(), &keys) < 0)
            throw nb::python_error();
        if (!keys) {
            nb::object qualname = plugin_class.attr(VEMO_ID("__qualname__"));
            nb::object owner = plugin_class.attr(VEMO_ID("__module__"));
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
        if (PyDict_Merge(kwargs.ptr(), additional_params.ptr(), 1) < 0) throw nb::python_error();
    }
    nb::object empty = nb::steal(PyTuple_New(0));
    PyObject* plugin = PyObject_Call(plugin_class.ptr(), empty.ptr(), kwargs.ptr());
    if (!plugin) throw nb::python_error();
    return nb::steal(plugin);
}

// _prepare_plugin_registration(self, plugin_class, additional_params=None)
nb::object prepare_registration(Args& a) {
    nb::handle self = a[0], plugin_class = a[1], additional_params = a[2];
    nb::handle module = a.data();
    nb::object plugin_name = plugin_class.attr(VEMO_ID("__name__"));
    if (!truthy(plugin_class.attr(VEMO_ID("get_handler_type"))()))
        raise_text(PyExc_ValueError,
                   PyUnicode_FromFormat("Plugin %S must specify a handler type using "
                                        "@Plugin.for_handler decorator",
                                        plugin_name.ptr()));
    nb::object handler_type = plugin_class.attr(VEMO_ID("get_handler_type"))();

    nb::object handler = nb::none(), registry = nb::none();
    nb::object handlers = self.attr(VEMO_ID("_handlers"));
    for (nb::handle item : handlers.attr(VEMO_ID("items"))()) {
        std::vector<nb::object> pair = unpack(item, 2);
        int fits = PyObject_IsSubclass((PyObject*)Py_TYPE(pair[1].ptr()), handler_type.ptr());
        if (fits < 0) throw nb::python_error();
        if (fits) {
            handler = pair[1];
            registry = self.attr(VEMO_ID("_handler_registries"))[pair[0]];
            break;
        }
    }
    if (!truthy(handler)) {
        nb::object handler_name = handler_type.attr(VEMO_ID("__name__"));
        raise_text(PyExc_RuntimeError,
                   PyUnicode_FromFormat("Plugin %S requires handler %S or a subclass, but none "
                                        "was provided",
                                        plugin_name.ptr(), handler_name.ptr()));
    }

    module.attr(VEMO_ID("logging"))
        .attr(VEMO_ID("info"))(text(PyUnicode_FromFormat("Initializing plugin %S",
                                                         plugin_name.ptr())));
    report_annotations(module, plugin_class, handler_type, registry);

    plugin_class.attr(VEMO_ID("set_registry"))(registry);
    nb::object plugin = create_plugin(plugin_class, additional_params);
    self.attr(VEMO_ID("_plugins"))[plugin.attr(VEMO_ID("name"))] = plugin;
    return nb::make_tuple(handler, registry, handler_type, plugin);
}

// register_plugin(self, plugin_class, custom_initializer=None, additional_params=None)
nb::object register_plugin(Args& a) {
    nb::handle self = a[0], custom_initializer = a[2];
    std::vector<nb::object> prepared =
        unpack(self.attr(VEMO_ID("_prepare_plugin_registration"))(a[1], a[3]), 4);
    nb::handle handler = prepared[0], plugin = prepared[3];
    nb::handle((PyObject*)Py_TYPE(handler.ptr()))
        .attr(VEMO_ID("initialize_plugin"))(handler, plugin);
    if (!custom_initializer.is_none()) custom_initializer(plugin);
    return nb::none();
}

// The locals of aregister_plugin's coroutine.
enum Local : size_t { kSelf, kPluginClass, kCustom, kParams, kModule, kHandler, kPlugin };
enum State : int { kStart, kHandlerDone, kCustomDone };

bool is_coroutine_function(nb::handle module, nb::handle fn) {
    return truthy(module.attr(VEMO_ID("asyncio")).attr(VEMO_ID("iscoroutinefunction"))(fn));
}

// Runs the caller's initialiser: awaited when it is a coroutine function.
nb::object run_custom(Frame& frame) {
    nb::handle custom = frame.local(kCustom);
    if (custom.is_none()) return nb::none();
    if (is_coroutine_function(frame.local(kModule), custom))
        return frame.await_(custom(frame.local(kPlugin)), kCustomDone);
    custom(frame.local(kPlugin));
    return nb::none();
}

nb::object aregister_step(Frame& frame, nb::handle) {
    switch (frame.state()) {
        case kStart: {
            nb::handle self = frame.local(kSelf);
            std::vector<nb::object> prepared =
                unpack(self.attr(VEMO_ID("_prepare_plugin_registration"))(
                           frame.local(kPluginClass), frame.local(kParams)),
                       4);
            frame.set_local(kHandler, prepared[0]);
            frame.set_local(kPlugin, prepared[3]);
            nb::handle handler = prepared[0], plugin = prepared[3];
            nb::handle handler_cls = (PyObject*)Py_TYPE(handler.ptr());
            nb::object ainit = handler_cls.attr(VEMO_ID("ainitialize_plugin"));
            if (is_coroutine_function(frame.local(kModule), ainit))
                return frame.await_(ainit(handler, plugin), kHandlerDone);
            handler_cls.attr(VEMO_ID("initialize_plugin"))(handler, plugin);
            return run_custom(frame);
        }
        case kHandlerDone: return run_custom(frame);
        default: return nb::none();
    }
}

// aregister_plugin(self, plugin_class, custom_initializer=None, additional_params=None):
// nothing runs until the coroutine is first sent to.
nb::object aregister_plugin(Args& a) {
    nb::object locals = nb::make_tuple(a[0], a[1], a[2], a[3], a.data(), nb::none(), nb::none());
    return make_coroutine(aregister_step, locals, VEMO_ID("aregister_plugin"),
                          nb::str("PluginManager.aregister_plugin"));
}

// ------------------------------------------------------------------ lookups

nb::object get_plugin(Args& a) {
    return a[0].attr(VEMO_ID("_plugins")).attr(VEMO_ID("get"))(a[1]);
}

nb::object get_plugins(Args& a) {
    nb::handle self = a[0], handler_type = a[1], plugin_names = a[2];
    nb::object values = self.attr(VEMO_ID("_plugins")).attr(VEMO_ID("values"))();
    nb::list plugins = nb::steal<nb::list>(PySequence_List(values.ptr()));
    if (!plugins) throw nb::python_error();
    if (!handler_type.is_none()) {
        nb::list kept;
        for (nb::handle plugin : plugins) {
            nb::object declared = plugin.attr(VEMO_ID("handler_type"));
            if (!truthy(declared)) continue;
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
            int in = PySequence_Contains(plugin_names.ptr(), name.ptr());
            if (in < 0) throw nb::python_error();
            if (in) kept.append(plugin);
        }
        plugins = kept;
    }
    return plugins;
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r;
}

nb::object get_handlers(Args& a) {
    nb::handle self = a[0], handler_type = a[1];
    nb::object handlers = self.attr(VEMO_ID("_handlers")).attr(VEMO_ID("values"))();
    nb::list out;
    for (nb::handle handler : handlers)
        if (handler_type.is_none() || is_instance(handler, handler_type)) out.append(handler);
    return out;
}

nb::object get_handler(Args& a) {
    nb::handle self = a[0], handler_type = a[1];
    nb::object handlers = self.attr(VEMO_ID("_handlers")).attr(VEMO_ID("values"))();
    for (nb::handle handler : handlers)
        if (is_instance(handler, handler_type)) return nb::borrow(handler);
    nb::object name = handler_type.attr(VEMO_ID("__name__"));
    raise_text(a.data().attr(VEMO_ID("HandlerNotFoundError")).ptr(),
               PyUnicode_FromFormat("No handler of type %S found", name.ptr()));
}

// ------------------------------------------------------------------- module

void exec(nb::handle m) {
    set_doc(m, "Plugin manager.\n\n"
               "The process-wide or keyed PluginManager loads the .env file once, builds a\n"
               "service registry per handler, and registers and hands out plugins.");
    m.attr("asyncio") = import("asyncio");
    m.attr("logging") = import("logging");
    m.attr("Path") = import_from("pathlib", "Path");
    m.attr("Lock") = import_from("threading", "Lock");
    nb::object typing = import("typing");
    for (const char* name : {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Type",
                             "TypeVar", "Union", "get_origin"})
        m.attr(name) = typing.attr(name);
    m.attr("load_dotenv") = import_from("dotenv", "load_dotenv");
    nb::object handler_cls = import_from("vemo_core.plugin.handler", "PluginHandler");
    m.attr("PluginHandler") = handler_cls;
    nb::object plugin_cls = import_from("vemo_core.plugin.plugin", "Plugin");
    m.attr("Plugin") = plugin_cls;
    nb::object registry_cls = import_from("vemo_core.plugin.registry", "ServiceRegistry");
    m.attr("ServiceRegistry") = registry_cls;
    m.attr("ConfigService") = import_from("vemo_core.services.config", "ConfigService");

    nb::dict bound;
    bound["bound"] = handler_cls;
    nb::object T = typing.attr("TypeVar")("T", **bound);
    m.attr("T") = T;

    m.attr("HandlerNotFoundError") =
        ClassBuilder("HandlerNotFoundError", m)
            .base(PyExc_RuntimeError)
            .doc("Raised when a requested plugin handler is not found.")
            .build();

    nb::object any = typing.attr("Any");
    nb::object optional = typing.attr("Optional");
    nb::object type_ = typing.attr("Type");
    nb::object list_ = typing.attr("List");
    nb::object dict_ = typing.attr("Dict");
    nb::object callable_ = typing.attr("Callable");
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle none = Py_None;
    nb::object opt_handlers = optional[list_[handler_cls]];
    nb::object opt_str = optional[str_t];
    nb::object list_any = list_[any];
    nb::object type_plugin = type_[plugin_cls];
    nb::object opt_params = optional[dict_[nb::make_tuple(str_t, any)]];
    nb::object opt_handler_type = optional[type_[handler_cls]];
    auto initializer_t = [&](nb::handle result) {
        nb::list params;
        params.append(plugin_cls);
        return optional[callable_[nb::make_tuple(params, result)]];
    };

    // __new__ and __init__ take the same keyword-only arguments.
    auto construction = [&](const char* name, Impl impl, const char* first) {
        FunctionBuilder fb(name, impl);
        fb.param(first)
            .kwonly("handlers").def(none).ann(opt_handlers)
            .kwonly("env_file").def(none).ann(opt_str)
            .kwonly("global_services").def(nb::tuple()).ann(list_any)
            .kwonly("key_instance").def(none).ann(opt_str);
        return fb;
    };

    m.attr("PluginManager") =
        ClassBuilder("PluginManager", m)
            .doc("Manages plugin handlers, their service registries and the plugins.\n\n"
                 "PluginManager(handlers=[...]) gives the process-wide instance and\n"
                 "PluginManager(handlers=[...], key_instance=key) the instance of that key;\n"
                 "the first construction of each initialises it, later ones return it.")
            .attr("_instance", none)
            .attr("_multi_instance", nb::dict())
            .attr("_lock", m.attr("Lock")())
            .attr("_initialized", nb::borrow(Py_False))
            .attr("_multi_initialized", nb::dict())
            .method(construction("__new__", manager_new, "cls")
                        .doc("Return the process-wide instance, or the instance of "
                             "key_instance, creating it on first use.")
                        .returns(nb::str("PluginManager")))
            .method(construction("__init__", manager_init, "self")
                        .doc("Initialise the instance once: load the .env file and build one "
                             "service\nregistry per handler.")
                        .data(m))
            .method(FunctionBuilder("_load_environment", load_environment)
                        .doc("Load the given env file, else the first .env found in the "
                             "working\ndirectory or up to three of its parents.")
                        .data(m)
                        .param("self")
                        .param("env_file").def(none).ann(opt_str)
                        .returns(none))
            .method(FunctionBuilder("_prepare_plugin_registration", prepare_registration)
                        .doc("Choose the plugin's handler, bind its registry, create the plugin "
                             "and store it.")
                        .data(m)
                        .param("self")
                        .param("plugin_class").ann(type_plugin)
                        .param("additional_params").def(none).ann(opt_params)
                        .returns(typing.attr("Tuple")[nb::make_tuple(any, registry_cls, type_,
                                                                     plugin_cls)]))
            .method(FunctionBuilder("register_plugin", register_plugin)
                        .doc("Register a plugin class: create the plugin with its services and "
                             "let its\nhandler, then custom_initializer, initialise it.")
                        .param("self")
                        .param("plugin_class").ann(type_plugin)
                        .param("custom_initializer").def(none).ann(initializer_t(none))
                        .param("additional_params").def(none).ann(opt_params)
                        .returns(none))
            .method(FunctionBuilder("aregister_plugin", aregister_plugin)
                        .doc("Register a plugin class, awaiting the handler's "
                             "ainitialize_plugin and a\ncoroutine custom_initializer.")
                        .coroutine()
                        .data(m)
                        .param("self")
                        .param("plugin_class").ann(type_plugin)
                        .param("custom_initializer").def(none).ann(initializer_t(any))
                        .param("additional_params").def(none).ann(opt_params)
                        .returns(none))
            .method(FunctionBuilder("get_plugin", get_plugin)
                        .doc("Return the plugin registered under name, or None.")
                        .param("self")
                        .param("name").ann(str_t)
                        .returns(optional[plugin_cls]))
            .method(FunctionBuilder("get_plugins", get_plugins)
                        .doc("Return the plugins, optionally only those of a handler type and "
                             "of the given names.")
                        .param("self")
                        .param("handler_type").def(none).ann(opt_handler_type)
                        .param("plugin_names").def(none).ann(optional[list_[str_t]])
                        .returns(list_[plugin_cls]))
            .method(FunctionBuilder("get_handlers", get_handlers)
                        .doc("Return the handlers, optionally only those of a handler type.")
                        .param("self")
                        .param("handler_type").def(none).ann(opt_handler_type)
                        .returns(list_[handler_cls]))
            .method(FunctionBuilder("get_handler", get_handler)
                        .doc("Return the first handler of the given type.\n\n"
                             "Raises:\n    HandlerNotFoundError: No handler is of that type.")
                        .data(m)
                        .param("self")
                        .param("handler_type").ann(type_[T])
                        .returns(T))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.plugin.manager", exec)
