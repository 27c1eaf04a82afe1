// vemo_core.telemetry.opentelemetry.instrument.functions: an instrumentor that
// traces chosen functions and methods of the host's code.
//
// `instrument` replaces each chosen callable in its module or class by a wrapt
// function wrapper (functions_trace.cpp holds the wrappers); `uninstrument`
// puts back exactly the attribute that stood there (the wrapper keeps it as
// __wrapped__), so static methods, class methods and decorated functions come
// back as they were. The registry is one set shared by every instance.
#include "runtime/runtime.h"
#include "vemo_core/telemetry/opentelemetry/instrument/functions_trace.h"

namespace {

using namespace vemo::rt;

// Returning an empty list leaves BaseInstrumentor's dependency check with no packages to require.
nb::object instrumentation_dependencies(Args&) { return nb::list(); }

// _get_methods(self, kwargs): the caller's own list, once every element is callable.
nb::object get_methods(Args& a) {
    // A missing methods key yields a new empty list, which makes instrument return without doing
    // anything.
    nb::object methods = nb::borrow(a[1]).attr(VEMO_ID("get"))(VEMO_ID("methods"), nb::list());
    nb::object it = nb::steal(PyObject_GetIter(methods.ptr()));
    if (!it) throw nb::python_error();
    // Every element is checked before anything is wrapped, so a single non-callable raises
    // TypeError and nothing changes. PyIter_Next returns null both at the end and on error, and
    // the PyErr_Occurred check after the loop tells the two apart.
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        bool callable = PyCallable_Check(raw);
        Py_DECREF(raw);
        if (!callable) raise(PyExc_TypeError, "All methods must be a callable object.");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return methods;
}

// _get_max_length(self, kwargs)
nb::object get_max_length(Args& a) {
    nb::handle kwargs = a[1];
    // This is a membership test on the keyword dictionary, so max_length=None counts as given and
    // is returned as None.
    int has = PySequence_Contains(kwargs.ptr(), VEMO_ID("max_length").ptr());
    if (has < 0) throw nb::python_error();
    if (has) return kwargs[VEMO_ID("max_length")];
    return nb::borrow(a[0]).attr(VEMO_ID("DEFAULT_MAX_LENGTH"));
}

// _create_trace_wrapper_method(self, max_length) -> (sync wrapper, async wrapper)
nb::object create_trace_wrapper_method(Args& a) {
    // The data is the module. make_trace_wrappers returns the pair of wrappers for this
    // max_length.
    return vemo::telemetry::make_trace_wrappers(a.data(), a[1]);
}

// _get_parent_object(self, method): the module or class holding the callable.
nb::object get_parent_object(Args& a) {
    nb::handle method = a[1];
    nb::handle module = a.data();
    // This walks the qualified name. For "Outer.Inner.f" in pkg.mod, it imports pkg.mod, then
    // takes Outer, then Inner. A module-level function with qualname "f" yields the module itself.
    nb::object parts =
        method.attr(VEMO_ID("__qualname__")).attr(VEMO_ID("split"))(nb::str("."));
    nb::object parent = module.attr(VEMO_ID("importlib"))
                            .attr(VEMO_ID("import_module"))(method.attr(VEMO_ID("__module__")));
    Py_ssize_t n = PyList_Size(parts.ptr());
    if (n < 0) throw nb::python_error();
    // The condition i + 1 < n stops before the last part, the callable's own name.
    for (Py_ssize_t i = 0; i + 1 < n; ++i) parent = nb::getattr(parent, parts[i]);
    return parent;
}

// instrument(self, **kwargs)
nb::object instrument(Args& a) {
    nb::handle self = a[0];
    nb::handle kwargs = a[1];
    nb::handle module = a.data();
    // The helpers are called through self, so a subclass can override any of them.
    nb::object methods = self.attr(VEMO_ID("_get_methods"))(kwargs);
    // With an empty or missing methods, the function returns before max_length is read or any
    // wrappers are made.
    if (!truthy(methods)) return nb::none();
    nb::object max_length = self.attr(VEMO_ID("_get_max_length"))(kwargs);
    // One sync and one async wrapper are made per instrument call and shared by every callable
    // wrapped in that call.
    nb::object wrappers = self.attr(VEMO_ID("_create_trace_wrapper_method"))(max_length);
    nb::object sync_wrapper = wrappers[0], async_wrapper = wrappers[1];
    nb::object registry = self.attr(VEMO_ID("_instrumented_methods"));
    nb::object iscoroutinefunction =
        module.attr(VEMO_ID("inspect")).attr(VEMO_ID("iscoroutinefunction"));
    nb::object wrap = module.attr(VEMO_ID("wrapt")).attr(VEMO_ID("wrap_function_wrapper"));
    for (nb::handle method : methods) {
        // The registry is the class-level set shared by every instance. A callable already
        // recorded is skipped, so repeated instrument calls never wrap it twice, even with a
        // different max_length.
        int known = PySequence_Contains(registry.ptr(), method.ptr());
        if (known < 0) throw nb::python_error();
        if (known) continue;
        // Coroutine functions get the async wrapper; every other callable gets the sync one.
        nb::handle wrapper = truthy(iscoroutinefunction(method)) ? async_wrapper : sync_wrapper;
        // wrapt resolves the module name and dotted qualname itself and replaces the attribute in
        // place. The registry records the original callable, not the wrapper.
        wrap(method.attr(VEMO_ID("__module__")), method.attr(VEMO_ID("__qualname__")), wrapper);
        registry.attr(VEMO_ID("add"))(method);
    }
    return nb::none();
}

// uninstrument(self, **kwargs): always runs, flag or not.
nb::object uninstrument(Args& a) {
    // _uninstrument is called with the keyword dictionary as **kwargs and no positional arguments
    // beyond the bound self.
    PyObject* out = PyObject_Call(nb::borrow(a[0]).attr(VEMO_ID("_uninstrument")).ptr(),
                                  nb::tuple().ptr(), a[1].ptr());
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// The attribute as it stands in the parent's own namespace (a class's
// descriptor, not what binding makes of it); null when absent.
nb::object own_attribute(nb::handle parent, nb::handle name) {
    // For a class, tp_dict is read directly, so a staticmethod or classmethod comes back as the
    // descriptor itself. Attributes inherited from a base class are not found.
    if (PyType_Check(parent.ptr())) {
        PyObject* ns = ((PyTypeObject*)parent.ptr())->tp_dict;
        PyObject* found = ns ? PyDict_GetItemWithError(ns, name.ptr()) : nullptr;
        // PyDict_GetItemWithError returns null both when the key is missing and on error, and
        // PyErr_Occurred separates the two.
        if (!found && PyErr_Occurred()) throw nb::python_error();
        return found ? nb::borrow(found) : nb::object();
    }
    PyObject* found = nullptr;
    // For a module or any other object, an absent attribute yields a null result without raising,
    // while other lookup errors propagate.
    if (PyObject_GetOptionalAttr(parent.ptr(), name.ptr(), &found) < 0) throw nb::python_error();
    return nb::steal(found);
}

// _uninstrument(self, **kwargs): every recorded callable's attribute goes back
// to what the wrapper replaced; an attribute that no longer holds one of our
// wrappers (the host replaced it) is left as the host set it.
nb::object uninstrument_impl(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    nb::object registry = self.attr(VEMO_ID("_instrumented_methods"));
    nb::object function_wrapper = module.attr(VEMO_ID("wrapt")).attr(VEMO_ID("FunctionWrapper"));
    // The loop walks a list snapshot of the registry, which is cleared only after every entry has
    // been handled.
    nb::object recorded = nb::steal(PySequence_List(registry.ptr()));
    if (!recorded) throw nb::python_error();
    for (nb::handle method : recorded) {
        nb::object parent = self.attr(VEMO_ID("_get_parent_object"))(method);
        nb::object name = method.attr(VEMO_ID("__name__"));
        nb::object current = own_attribute(parent, name);
        if (!current.is_valid()) continue;
        int is_wrapper = PyObject_IsInstance(current.ptr(), function_wrapper.ptr());
        if (is_wrapper < 0) throw nb::python_error();
        // Restoring needs three checks to pass: the attribute exists in the parent's own
        // namespace, it is a wrapt FunctionWrapper, and its wrapper function is one of the trace
        // wrappers. Otherwise the host's value stays.
        if (!is_wrapper) continue;
        if (!vemo::telemetry::is_trace_wrapper(current.attr(VEMO_ID("_self_wrapper")))) continue;
        // __wrapped__ holds exactly what wrapt replaced, for example the staticmethod object, so
        // the attribute returns to its earlier form.
        nb::setattr(parent, name, current.attr(VEMO_ID("__wrapped__")));
    }
    // Entries skipped above are dropped as well, so a later instrument call would wrap those
    // callables again.
    registry.attr(VEMO_ID("clear"))();
    return nb::none();
}

constexpr const char* kClassDoc =
    "Trace chosen functions and methods of the host's code with OpenTelemetry.\n\n"
    "instrument(methods=[...], max_length=200) replaces each callable, in place in its\n"
    "module or class, by a wrapper that runs every call inside a span named after the\n"
    "callable, recording its arguments, its result or its exception as text trimmed\n"
    "to max_length characters per value. uninstrument() puts the callables back.\n\n"
    "Supported: functions of a module (taken as module.function), functions defined\n"
    "in a class (CustomClass.function), static methods and class methods (taken\n"
    "through the class); plain functions and coroutine functions alike.\n\n"
    "Not supported, and not detected: a bound method of an instance passed directly,\n"
    "abstract methods, and methods that override a method of a parent class.\n\n"
    "Only the attribute of the module (or class) is replaced: a name bound earlier\n"
    "by importing the function itself keeps calling the unwrapped function.";

void exec(nb::handle m) {
    set_doc(m, "Function tracing instrumentor.");
    nb::object typing = import("typing");
    // importlib, inspect and wrapt are stored on the module so the methods, which receive the
    // module as data, look them up at call time.
    m.attr("importlib") = import("importlib");
    m.attr("inspect") = import("inspect");
    m.attr("Callable") = typing.attr("Callable");
    nb::object collection = typing.attr("Collection");
    m.attr("Collection") = collection;
    m.attr("wrapt") = import("wrapt");
    m.attr("trace") = import_from("opentelemetry", "trace");
    nb::object base = import_from("opentelemetry.instrumentation.instrumentor", "BaseInstrumentor");
    m.attr("BaseInstrumentor") = base;

    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle set_t = (PyObject*)&PySet_Type;
    nb::handle any = typing.attr("Any");
    nb::object callable = typing.attr("Callable");

    // Defining instrument and uninstrument on the class shadows BaseInstrumentor's versions of
    // both. DEFAULT_MAX_LENGTH of 200 applies when max_length is not passed. The
    // _instrumented_methods set is created once here and shared by every instance and subclass
    // that does not assign its own.
    m.attr("VEMOFunctionsInstrumentor") =
        ClassBuilder("VEMOFunctionsInstrumentor", m)
            .base(base)
            .doc(kClassDoc)
            .annotation("DEFAULT_MAX_LENGTH", int_t)
            .attr("DEFAULT_MAX_LENGTH", nb::int_(200))
            .annotation("_instrumented_methods", set_t)
            .attr("_instrumented_methods", nb::steal(PySet_New(nullptr)))
            .method(FunctionBuilder("instrumentation_dependencies", instrumentation_dependencies)
                        .doc("No package requirement: the targets are the host's own code.")
                        .param("self")
                        .returns(nb::object(collection[str_t])))
            .method(FunctionBuilder("instrument", instrument)
                        .doc("Wrap the callables given as methods=[...].\n\n"
                             "Keyword arguments:\n"
                             "    methods: The callables to trace.\n"
                             "    max_length: Characters kept per recorded value (default\n"
                             "        DEFAULT_MAX_LENGTH).\n\n"
                             "Raises:\n"
                             "    TypeError: When an element of methods is not callable.")
                        .data(m)
                        .param("self")
                        .varkw("kwargs").ann(any)
                        .returns(nb::none()))
            .method(FunctionBuilder("uninstrument", uninstrument)
                        .doc("Put every traced callable back.")
                        .param("self")
                        .varkw("kwargs").ann(any)
                        .returns(nb::none()))
            .method(FunctionBuilder("_uninstrument", uninstrument_impl)
                        .data(m)
                        .param("self")
                        .varkw("kwargs").ann(any)
                        .returns(nb::none()))
            .method(FunctionBuilder("_get_parent_object", get_parent_object)
                        .data(m)
                        .param("self")
                        .param("method").ann(callable))
            .method(FunctionBuilder("_get_methods", get_methods)
                        .param("self")
                        .param("kwargs").ann((PyObject*)&PyDict_Type)
                        .returns(nb::object(nb::borrow((PyObject*)&PyList_Type)[callable])))
            .method(FunctionBuilder("_get_max_length", get_max_length)
                        .param("self")
                        .param("kwargs").ann((PyObject*)&PyDict_Type)
                        .returns(int_t))
            .method(FunctionBuilder("_create_trace_wrapper_method", create_trace_wrapper_method)
                        .data(m)
                        .param("self")
                        .param("max_length").ann(int_t))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.telemetry.opentelemetry.instrument.functions", exec)
