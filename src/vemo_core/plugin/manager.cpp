// vemo_core.plugin.manager: the plugin manager hosts run the plugin system
// through.
//
// Instances are one per process or one per key, created and initialised
// once under one class-wide lock. Every method's data slot is this module,
// so its imports (load_dotenv, Path, logging, asyncio, ServiceRegistry,
// ConfigService, ...) are found through its attributes at call time, as a
// module's globals would be, and can be patched there.
#include "vemo_core/plugin/manager.h"

namespace vemo::plugin {

using namespace vemo::rt;

// Takes ownership of the new reference returned by a format call. A null result means the call
// failed with the error already set, and that error is raised unchanged.
nb::object text(PyObject* formatted) {
    if (!formatted) throw nb::python_error();
    return nb::steal(formatted);
}

// Calls type with the message and raises the resulting instance. For example,
// raise_text(PyExc_ValueError, msg) raises ValueError(msg).
[[noreturn]] void raise_text(PyObject* type, PyObject* formatted) {
    raise_object(nb::handle(type)(text(formatted)));
}

// `a, b, ... = obj` with the interpreter's messages.
std::vector<nb::object> unpack(nb::handle obj, size_t n) {
    // The object is iterated to its end rather than measured with len, so any iterable works, for
    // example a dict's items() pair or a generator.
    nb::object it = nb::steal(PyObject_GetIter(obj.ptr()));
    if (!it) {
        // Only a TypeError from iter() is reworded into the interpreter's unpacking message. Any
        // other error raised while getting the iterator passes through unchanged.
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
        // The count is checked before each append. With n=2 and a three-item tuple, the third item
        // raises ValueError "too many values to unpack (expected 2)". That item's reference is
        // dropped first because it is never stored.
        if (out.size() == n) {
            Py_DECREF(item);
            raise_text(PyExc_ValueError,
                       PyUnicode_FromFormat("too many values to unpack (expected %zu)", n));
        }
        out.push_back(nb::steal(item));
    }
    // Reached once the iterator is exhausted. For example, unpacking (1,) with n=2 raises "not
    // enough values to unpack (expected 2, got 1)".
    if (out.size() < n)
        raise_text(PyExc_ValueError,
                   PyUnicode_FromFormat("not enough values to unpack (expected %zu, got %zu)", n,
                                        out.size()));
    return out;
}

}  // namespace vemo::plugin

namespace {

using namespace vemo::rt;
using namespace vemo::plugin;

// ------------------------------------------------------------ construction

// __new__(cls, *, handlers=None, env_file=None, global_services=(), key_instance=None)
nb::object manager_new(Args& a) {
    // The arguments arrive as cls, handlers, env_file, global_services and key_instance. env_file
    // and global_services are not used here; they are consumed by __init__, which receives the
    // same arguments.
    nb::handle cls = a[0], handlers = a[1], key = a[4];
    // The class-wide threading.Lock is held across lookup and creation, so two threads cannot both
    // create the same instance. The lock is not reentrant. __init__ takes the same lock through
    // self._lock, which is safe only because __init__ runs after __new__ has returned and released
    // it.
    HeldLock guard(cls.attr(VEMO_ID("_lock")));
    auto create = [&]() {
        // The parent's __new__ receives only cls. The keyword arguments are not forwarded to it.
        nb::object instance = a.super_attr(cls, VEMO_ID("__new__"))(cls);
        // Every new instance records its key and starts unmarked. For keyed instances, the mark
        // that __init__ actually checks is the class's _multi_initialized entry, not this
        // attribute.
        instance.attr(VEMO_ID("_key_instance")) = key;
        instance.attr(VEMO_ID("_initialized")) = nb::borrow(Py_False);
        return instance;
    };
    if (!key.is_none()) {
        nb::object instances = cls.attr(VEMO_ID("_multi_instance"));
        // For the _multi_instance dict, this membership test checks its keys. A key's hash failure
        // is raised.
        int known = PySequence_Contains(instances.ptr(), key.ptr());
        if (known < 0) throw nb::python_error();
        if (!known) {
            // handlers is required only when a key is seen for the first time. Later calls with
            // that key may pass handlers=None and get the stored instance back.
            if (handlers.is_none()) {
                // The key is shown through format(), as an f-string would show it. For a key "a",
                // the message reads "... creating instance 'a' for the first time".
                nb::object shown = nb::steal(PyObject_Format(key.ptr(), nullptr));
                if (!shown) throw nb::python_error();
                raise_text(PyExc_ValueError,
                           PyUnicode_FromFormat("handlers must be provided when creating "
                                                "instance '%U' for the first time",
                                                shown.ptr()));
            }
            nb::object instance = create();
            instances[key] = instance;
            // The key's entry in _multi_initialized starts as False, so the first __init__ for
            // this key does the work.
            cls.attr(VEMO_ID("_multi_initialized"))[key] = nb::borrow(Py_False);
        }
        // Both a new key and a known key return the instance stored under that key.
        return instances[key];
    }
    // This is the process-wide path. Because the assignment below goes through cls, a subclass
    // gets its own _instance attribute on first creation instead of sharing its parent's.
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
    // Each handler gets its own registry and its own ConfigService instance. No ConfigService is
    // shared between handlers.
    nb::object registry = module.attr(VEMO_ID("ServiceRegistry"))();
    nb::object register_ = registry.attr(VEMO_ID("register"));
    nb::object config_cls = module.attr(VEMO_ID("ConfigService"));
    register_(config_cls, config_cls());
    // Each global service is keyed by its exact runtime class. An instance of a subclass is
    // therefore registered under that subclass, not under its base.
    for (nb::handle service : global_services)
        register_(nb::handle((PyObject*)Py_TYPE(service.ptr())), service);
    nb::handle handler_cls = (PyObject*)Py_TYPE(handler.ptr());
    // create_injections is called through the handler's class with the handler as instance, which
    // is the calling form the PluginHandler contract describes.
    nb::object injections = handler_cls.attr(VEMO_ID("create_injections"))(handler);
    for (nb::handle item : injections.attr(VEMO_ID("items"))()) {
        // Each item of the injections mapping is unpacked as a (key, service) pair. A mapping
        // whose items are not pairs raises the interpreter's unpacking error.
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
    // The data slot is the manager module. ServiceRegistry, ConfigService and the other names are
    // read from it at call time.
    nb::handle module = a.data();
    // self has no _lock of its own, so this is the class-wide lock that __new__ released before
    // __init__ was called.
    HeldLock guard(self.attr(VEMO_ID("_lock")));
    if (!key.is_none()) {
        nb::object marks = self.attr(VEMO_ID("_multi_initialized"));
        // The mark is read with a default of False, so a key absent from _multi_initialized counts
        // as not yet initialised.
        if (truthy(marks.attr(VEMO_ID("get"))(key, nb::borrow(Py_False)))) return nb::none();
    } else if (truthy(self.attr(VEMO_ID("_initialized")))) {
        return nb::none();
    }
    // This check comes after the already-initialised test. A later construction with handlers=None
    // therefore returns quietly once the instance is initialised. An empty list or None on a first
    // initialisation raises ValueError.
    if (!truthy(handlers)) raise(PyExc_ValueError, "At least one plugin handler must be provided");

    // The call is made through self, so a subclass's _load_environment is used. Any error it
    // raises ends __init__ before any registry is built.
    self.attr(VEMO_ID("_load_environment"))(env_file);

    // The three fresh dicts are attached to self before the loop. If a handler fails partway
    // through, self keeps partly filled dicts, but the mark stays unset, so the next construction
    // replaces them with new ones.
    nb::dict registries, plugins, by_class;
    self.attr(VEMO_ID("_handler_registries")) = registries;
    self.attr(VEMO_ID("_plugins")) = plugins;
    self.attr(VEMO_ID("_handlers")) = by_class;
    // Both dicts are keyed by the handler's exact class. If two handlers share a class, the later
    // one overwrites the earlier in both dicts. Iteration order follows the handlers argument, and
    // lookups later rely on that order.
    for (nb::handle handler : handlers) {
        nb::handle handler_cls = (PyObject*)Py_TYPE(handler.ptr());
        nb::object registry = build_registry(module, handler, global_services);
        registries[handler_cls] = registry;
        by_class[handler_cls] = handler;
    }

    // The mark is set only after every registry has been built.
    if (!key.is_none()) self.attr(VEMO_ID("_multi_initialized"))[key] = nb::borrow(Py_True);
    else self.attr(VEMO_ID("_initialized")) = nb::borrow(Py_True);
    return nb::none();
}

// _load_environment(self, env_file=None): the named file, else the first
// .env in the working directory or up to three of its parents.
nb::object load_environment(Args& a) {
    // a[1] is env_file. An empty string or None counts as not given and triggers the directory
    // search.
    nb::handle module = a.data(), env_file = a[1];
    if (truthy(env_file)) {
        module.attr(VEMO_ID("load_dotenv"))(env_file);
        return nb::none();
    }
    // Path is read from the module, so a patched Path there changes where the search starts.
    nb::object dir = module.attr(VEMO_ID("Path")).attr(VEMO_ID("cwd"))();
    nb::object found;
    nb::str name(".env");
    // Four looks cover the working directory and three of its parents. From /a/b/c/d, the search
    // checks /a/b/c/d/.env, /a/b/c/.env, /a/b/.env and /a/.env. At the filesystem root, parent is
    // the root itself, so the same file is checked again.
    for (int look = 0; look < 4; ++look) {
        // This is dir / ".env" through Path's division operator.
        nb::object candidate = nb::steal(PyNumber_TrueDivide(dir.ptr(), name.ptr()));
        if (!candidate) throw nb::python_error();
        if (truthy(candidate.attr(VEMO_ID("exists"))())) {
            found = candidate;
            break;
        }
        dir = dir.attr(VEMO_ID("parent"));
    }
    // When no .env file is found, nothing is loaded and no error is raised.
    if (found.is_valid()) module.attr(VEMO_ID("load_dotenv"))(found);
    return nb::none();
}

// ------------------------------------------------------------------- module

void exec(nb::handle m) {
    set_doc(m, "Plugin manager.\n\n"
               "The process-wide or keyed PluginManager loads the .env file once, builds a\n"
               "service registry per handler, and registers and hands out plugins.");
    // These imports become module attributes, so the methods find them at call time and tests can
    // patch them on the module.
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

    // This is TypeVar("T", bound=PluginHandler). It is used in get_handler's signature so the
    // returned handler is typed as the requested handler type.
    nb::dict bound;
    bound["bound"] = handler_cls;
    nb::object T = typing.attr("TypeVar")("T", **bound);
    m.attr("T") = T;

    // HandlerNotFoundError derives from RuntimeError, so existing handlers of RuntimeError also
    // catch it. get_handler raises it.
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
    // initializer_t(result) builds Optional[Callable[[Plugin], result]]. register_plugin passes
    // None as result, and aregister_plugin passes Any, since its initialiser may return a
    // coroutine.
    auto initializer_t = [&](nb::handle result) {
        nb::list params;
        params.append(plugin_cls);
        return optional[callable_[nb::make_tuple(params, result)]];
    };

    // __new__ and __init__ take the same keyword-only arguments.
    auto construction = [&](const char* name, Impl impl, const char* first) {
        // Builds the signature shared by __new__ and __init__: one positional parameter (cls or
        // self), then four keyword-only parameters with their defaults and annotations.
        FunctionBuilder fb(name, impl);
        fb.param(first)
            .kwonly("handlers").def(none).ann(opt_handlers)
            .kwonly("env_file").def(none).ann(opt_str)
            .kwonly("global_services").def(nb::tuple()).ann(list_any)
            .kwonly("key_instance").def(none).ann(opt_str);
        return fb;
    };

    // The five class attributes are the state that every construction shares. _multi_instance and
    // _multi_initialized are mutated in place, so a subclass that does not define its own shares
    // them with PluginManager. The methods given .data(m) are the ones that read names from the
    // module.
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
