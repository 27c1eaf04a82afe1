// The wrappers that the function tracing instrumentor installs with wrapt.
//
// Recording never changes the traced program: an error while starting the
// span or turning arguments and results into text is dropped, the callable
// runs exactly once, and its result or exception reaches the caller as it
// came. The wrappers run on every call of a traced callable, so the argument
// walk and the calls into the span use the C API directly (measured in
// bench/bench_telemetry.py).
#include "vemo_core/telemetry/opentelemetry/instrument/functions_trace.h"

#include "vemo_core/telemetry/opentelemetry/instrument/calls.h"

#include <unordered_map>

namespace vemo::telemetry {

namespace {

using namespace vemo::rt;

constexpr const char* kModuleName = "vemo_core.telemetry.opentelemetry.instrument.functions";
constexpr const char* kCreatorQualname =
    "VEMOFunctionsInstrumentor._create_trace_wrapper_method.<locals>.";
// Containers nested deeper than this are recorded as "[...]" or "{...}".
constexpr int kMaxDepth = 32;

// ------------------------------------------------------------------ trimming

// One walk over one recorded value. Containers already seen map to their
// copies, so a container that contains itself becomes a copy that contains
// itself, which str() shows as the interpreter does ("[...]", "{...}").
class Trimmer {
  public:
    explicit Trimmer(nb::handle max_length) : max_length_(max_length) {
        if (PyLong_Check(max_length.ptr())) {
            int overflow = 0;
            limit_ = PyLong_AsLongLongAndOverflow(max_length.ptr(), &overflow);
            if (limit_ == -1 && PyErr_Occurred()) throw nb::python_error();
            fast_ = overflow == 0;
        }
    }

    nb::object root(nb::handle data) {
        nb::object value = walk(data, 0);
        if (PyUnicode_CheckExact(value.ptr())) return value;
        PyObject* text = PyObject_Str(value.ptr());
        if (!text) throw nb::python_error();
        return nb::steal(text);
    }

  private:
    nb::object walk(nb::handle data, int depth) {
        PyObject* o = data.ptr();
        bool is_dict = PyDict_Check(o);
        if (!is_dict && !PyList_Check(o)) return leaf(data);
        auto seen = copies_.find(o);
        if (seen != copies_.end()) return nb::borrow(seen->second);
        if (depth >= kMaxDepth) return nb::str(is_dict ? "{...}" : "[...]");
        RecursionGuard guard("while recording a traced value");
        return is_dict ? walk_dict(data, depth) : walk_list(data, depth);
    }

    // The copy is registered before its contents are walked, and both the
    // original and the copy are held, so an address is never reused.
    void remember(nb::handle original, nb::handle copy) {
        if (!keep_.is_valid()) keep_ = nb::list();
        if (PyList_Append(keep_.ptr(), original.ptr()) < 0 ||
            PyList_Append(keep_.ptr(), copy.ptr()) < 0)
            throw nb::python_error();
        copies_[original.ptr()] = copy.ptr();
    }

    nb::object walk_dict(nb::handle data, int depth) {
        nb::dict copy;
        remember(data, copy);
        // items() for every dictionary, as a subclass may override it.
        nb::object items = data.attr(VEMO_ID("items"))();
        nb::object it = nb::steal(PyObject_GetIter(items.ptr()));
        if (!it) throw nb::python_error();
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object pair = nb::steal(raw);
            nb::object key, value;
            if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
                key = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
                value = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
            } else {
                key = pair[0];
                value = pair[1];
            }
            nb::object trimmed = walk(value, depth + 1);
            if (PyDict_SetItem(copy.ptr(), key.ptr(), trimmed.ptr()) < 0) throw nb::python_error();
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return std::move(copy);
    }

    nb::object walk_list(nb::handle data, int depth) {
        nb::list copy;
        remember(data, copy);
        nb::object it = nb::steal(PyObject_GetIter(data.ptr()));
        if (!it) throw nb::python_error();
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            nb::object item = nb::steal(raw);
            copy.append(walk(item, depth + 1));
        }
        if (PyErr_Occurred()) throw nb::python_error();
        return std::move(copy);
    }

    // str() of the value, cut after the limit with "..." appended.
    nb::object leaf(nb::handle data) {
        nb::object text = nb::steal(PyObject_Str(data.ptr()));
        if (!text) throw nb::python_error();
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        Py_ssize_t end;
        if (fast_) {
            if (length <= limit_) return text;
            // A negative limit counts from the end, as a slice does.
            end = limit_ >= 0 ? (Py_ssize_t)limit_ : std::max<Py_ssize_t>(0, length + limit_);
        } else {
            nb::object len_obj = nb::int_(length);
            int longer = PyObject_RichCompareBool(len_obj.ptr(), max_length_.ptr(), Py_GT);
            if (longer < 0) throw nb::python_error();
            if (!longer) return text;
            nb::object bounds = nb::steal(PySlice_New(nullptr, max_length_.ptr(), nullptr));
            if (!bounds) throw nb::python_error();
            nb::object head = nb::steal(PyObject_GetItem(text.ptr(), bounds.ptr()));
            if (!head) throw nb::python_error();
            nb::object out = nb::steal(PyNumber_Add(head.ptr(), VEMO_ID("...").ptr()));
            if (!out) throw nb::python_error();
            return out;
        }
        nb::object head = nb::steal(PyUnicode_Substring(text.ptr(), 0, end));
        if (!head) throw nb::python_error();
        nb::object out = nb::steal(PyUnicode_Concat(head.ptr(), VEMO_ID("...").ptr()));
        if (!out) throw nb::python_error();
        return out;
    }

    nb::handle max_length_;
    long long limit_ = 0;
    bool fast_ = false;
    std::unordered_map<PyObject*, PyObject*> copies_;
    nb::object keep_;  // a list, made for the first container
};

// ------------------------------------------------------------------ spans

// Runs `body`; an Exception raised in it is dropped (recording must not
// change the traced program), anything else (an interrupt) propagates.
template <typename F>
void quietly(F&& body) {
    try {
        body();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

void set_attribute(nb::handle span, nb::handle key, nb::handle value) {
    PyObject* call_args[] = {span.ptr(), key.ptr(), value.ptr()};
    PyObject* out = PyObject_VectorcallMethod(VEMO_ID("set_attribute").ptr(), call_args,
                                              3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!out) throw nb::python_error();
    Py_DECREF(out);
}

// "input.args[<i>]", made once for the first few positions.
nb::object arg_key(Py_ssize_t i) {
    constexpr Py_ssize_t kCached = 16;
    static PyObject* cached[kCached] = {};
    if (i < kCached && cached[i]) return nb::borrow(cached[i]);
    PyObject* key = PyUnicode_FromFormat("input.args[%zd]", i);
    if (!key) throw nb::python_error();
    if (i < kCached) {
        PyUnicode_InternInPlace(&key);
        cached[i] = Py_NewRef(key);  // kept for the life of the process, like an interned name
    }
    return nb::steal(key);
}

// "input.kwargs.<name>", kept in the wrappers' own dictionary: keyword names
// repeat from call to call.
nb::object kwarg_key(nb::handle keys, nb::handle name) {
    PyObject* known = PyDict_GetItemWithError(keys.ptr(), name.ptr());
    if (known) return nb::borrow(known);
    if (PyErr_Occurred()) throw nb::python_error();
    nb::object key = nb::steal(PyUnicode_FromFormat("input.kwargs.%S", name.ptr()));
    if (!key) throw nb::python_error();
    if (PyDict_SetItem(keys.ptr(), name.ptr(), key.ptr()) < 0) throw nb::python_error();
    return key;
}

// `data` is the wrappers' (module, max_length, keyword key cache).
void store_input(nb::handle span, nb::handle args, nb::handle kwargs, nb::handle data) {
    nb::handle max_length = PyTuple_GET_ITEM(data.ptr(), 1);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        quietly([&] {
            nb::object value = Trimmer(max_length).root(PyTuple_GET_ITEM(args.ptr(), i));
            set_attribute(span, arg_key(i), value);
        });
    }
    if (!PyDict_Check(kwargs.ptr())) return;
    nb::handle keys = PyTuple_GET_ITEM(data.ptr(), 2);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        nb::object k = nb::borrow(key), v = nb::borrow(value);
        quietly([&] {
            nb::object name = PyUnicode_CheckExact(k.ptr())
                                  ? kwarg_key(keys, k)
                                  : nb::steal(PyUnicode_FromFormat("input.kwargs.%S", k.ptr()));
            if (!name) throw nb::python_error();
            set_attribute(span, name, Trimmer(max_length).root(v));
        });
    }
}

void store_output(nb::handle span, nb::handle result, nb::handle max_length) {
    quietly([&] { set_attribute(span, VEMO_ID("output"), Trimmer(max_length).root(result)); });
}

void store_exception(nb::handle module, nb::handle span, nb::handle exc) {
    quietly([&] { span.attr(VEMO_ID("record_exception"))(exc); });
    quietly([&] {
        nb::object trace = module.attr(VEMO_ID("trace"));
        nb::object error = trace.attr(VEMO_ID("StatusCode")).attr(VEMO_ID("ERROR"));
        nb::object text = nb::steal(PyObject_Str(exc.ptr()));
        // An exception without a text form still marks the span as failed.
        if (!text) PyErr_Clear();
        nb::object status = text ? trace.attr(VEMO_ID("Status"))(error, text)
                                 : trace.attr(VEMO_ID("Status"))(error);
        span.attr(VEMO_ID("set_status"))(status);
    });
}

// The span context of one traced call.
struct Traced {
    nb::object context;  // what start_as_current_span returned
    nb::object span;     // what entering it gave
};

// The class a bound call is named after: the class itself for a class
// method, else the object's run-time class.
nb::object trace_name(nb::handle instance, nb::handle wrapped) {
    if (instance.is_none()) return wrapped.attr(VEMO_ID("__qualname__"));
    nb::object cls = PyType_Check(instance.ptr()) ? nb::borrow(instance)
                                                  : instance.attr(VEMO_ID("__class__"));
    nb::object cls_name = cls.attr(VEMO_ID("__name__"));
    nb::object fn_name = wrapped.attr(VEMO_ID("__name__"));
    PyObject* name = PyUnicode_FromFormat("%S.%S", cls_name.ptr(), fn_name.ptr());
    if (!name) throw nb::python_error();
    return nb::steal(name);
}

// Starts the call's span and makes it current; false when that fails, in
// which case the call runs untraced.
bool enter_span(nb::handle module, nb::handle instance, nb::handle wrapped, Traced& t) {
    try {
        nb::object tracer =
            call(module.attr(VEMO_ID("trace")), VEMO_ID("get_tracer"), VEMO_ID(kModuleName));
        nb::object name = trace_name(instance, wrapped);
        PyObject* call_args[] = {tracer.ptr(), name.ptr()};
        PyObject* cm = PyObject_VectorcallMethod(VEMO_ID("start_as_current_span").ptr(),
                                                 call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                 nullptr);
        if (!cm) throw nb::python_error();
        t.context = nb::steal(cm);
        PyObject* enter_args[] = {cm};
        PyObject* span = PyObject_VectorcallMethod(VEMO_ID("__enter__").ptr(), enter_args,
                                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!span) throw nb::python_error();
        t.span = nb::steal(span);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Leaves the span's context, as the end of a `with` block does. `exc` is the
// exception on its way out, or null. The context's own handling of `exc`
// stays; an error of its own is dropped, so the caller sees what the call did.
void leave_span(Traced& t, PyObject* exc) {
    quietly([&] {
        PyObject* type = exc ? (PyObject*)Py_TYPE(exc) : Py_None;
        PyObject* value = exc ? exc : Py_None;
        nb::object tb = exc ? nb::steal(PyException_GetTraceback(exc)) : nb::none();
        if (!tb) tb = nb::none();
        PyObject* call_args[] = {t.context.ptr(), type, value, tb.ptr()};
        PyObject* out = PyObject_VectorcallMethod(VEMO_ID("__exit__").ptr(), call_args,
                                                  4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!out) throw nb::python_error();
        Py_DECREF(out);
    });
}

// Records a failure of the call (Exception only) and leaves the context with it.
void fail_span(nb::handle module, Traced& t, PyObject* exc) {
    if (PyObject_IsInstance(exc, PyExc_Exception) == 1) store_exception(module, t.span, exc);
    PyErr_Clear();
    leave_span(t, exc);
}

[[noreturn]] void reraise(nb::handle exc) {
    PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
    throw nb::python_error();
}

// wrapped(*args, **kwargs); null with the error set when it raises.
PyObject* call_wrapped(nb::handle wrapped, nb::handle args, nb::handle kwargs) {
    return PyObject_Call(wrapped.ptr(), args.ptr(), PyDict_Check(kwargs.ptr()) ? kwargs.ptr()
                                                                                : nullptr);
}

// Normalises wrapt's (args, kwargs) for a direct call: a tuple and a dict.
void normalise_call(nb::object& args, nb::object& kwargs) {
    if (!PyTuple_Check(args.ptr())) {
        args = nb::steal(PySequence_Tuple(args.ptr()));
        if (!args) throw nb::python_error();
    }
    if (!kwargs.is_none() && !PyDict_Check(kwargs.ptr())) {
        nb::dict copy;
        if (PyDict_Merge(copy.ptr(), kwargs.ptr(), 1) < 0) throw nb::python_error();
        kwargs = std::move(copy);
    }
}

// trace_sync_method(wrapped, instance, args, kwargs); the function's data is
// (module, max_length, keyword key cache).
nb::object trace_sync_method(Args& a) {
    nb::handle module = PyTuple_GET_ITEM(a.data().ptr(), 0);
    nb::handle data = a.data();
    nb::handle max_length = PyTuple_GET_ITEM(data.ptr(), 1);
    nb::handle wrapped = a[0];
    nb::object args = nb::borrow(a[2]), kwargs = nb::borrow(a[3]);
    normalise_call(args, kwargs);
    Traced t;
    if (!enter_span(module, a[1], wrapped, t)) {
        PyObject* result = call_wrapped(wrapped, args, kwargs);
        if (!result) throw nb::python_error();
        return nb::steal(result);
    }
    PyObject* result = nullptr;
    try {
        store_input(t.span, args, kwargs, data);
        result = call_wrapped(wrapped, args, kwargs);
        if (!result) throw nb::python_error();
    } catch (nb::python_error& e) {
        nb::object exc = nb::borrow(e.value());
        fail_span(module, t, exc.ptr());
        reraise(exc);
    }
    nb::object out = nb::steal(result);
    try {
        store_output(t.span, out, max_length);
    } catch (nb::python_error& e) {
        nb::object exc = nb::borrow(e.value());
        leave_span(t, exc.ptr());
        reraise(exc);
    }
    leave_span(t, nullptr);
    return out;
}

// The coroutine of trace_async_method: its locals, and where it resumes.
enum AsyncLocal { kWrapped, kInstance, kArgs, kKwargs, kData, kContext, kSpan, kLocalCount };
enum AsyncState { kStart = 0, kUntraced, kTraced };

Traced traced_of(Frame& frame) {
    return Traced{nb::borrow(frame.local(kContext)), nb::borrow(frame.local(kSpan))};
}

nb::object trace_async_step(Frame& frame, nb::handle value) {
    nb::handle module = PyTuple_GET_ITEM(frame.local(kData).ptr(), 0);
    nb::handle data = frame.local(kData);
    nb::handle max_length = PyTuple_GET_ITEM(data.ptr(), 1);
    switch (frame.state()) {
        case kStart: {
            nb::handle wrapped = frame.local(kWrapped);
            nb::object args = nb::borrow(frame.local(kArgs));
            nb::object kwargs = nb::borrow(frame.local(kKwargs));
            normalise_call(args, kwargs);
            Traced t;
            if (!enter_span(module, frame.local(kInstance), wrapped, t)) {
                PyObject* awaitable = call_wrapped(wrapped, args, kwargs);
                if (!awaitable) throw nb::python_error();
                return frame.await_(nb::steal(awaitable), kUntraced);
            }
            frame.set_local(kContext, t.context);
            frame.set_local(kSpan, t.span);
            PyObject* awaitable = nullptr;
            try {
                store_input(t.span, args, kwargs, data);
                awaitable = call_wrapped(wrapped, args, kwargs);
                if (!awaitable) throw nb::python_error();
            } catch (nb::python_error& e) {
                nb::object exc = nb::borrow(e.value());
                fail_span(module, t, exc.ptr());
                reraise(exc);
            }
            // Errors of the awaited call come back to kTraced to be recorded.
            return frame.await_(nb::steal(awaitable), kTraced, true);
        }
        case kUntraced: return nb::borrow(value);
        case kTraced: {
            Traced t = traced_of(frame);
            if (frame.failed()) {
                fail_span(module, t, value.ptr());
                reraise(value);
            }
            try {
                store_output(t.span, value, max_length);
            } catch (nb::python_error& e) {
                nb::object exc = nb::borrow(e.value());
                leave_span(t, exc.ptr());
                reraise(exc);
            }
            leave_span(t, nullptr);
            return nb::borrow(value);
        }
        default: return nb::none();
    }
}

// trace_async_method(wrapped, instance, args, kwargs): a coroutine; nothing
// runs (no span either) until it is first awaited.
nb::object trace_async_method(Args& a) {
    nb::object locals = nb::make_tuple(a[0], a[1], a[2], a[3], a.data(), nb::none(), nb::none());
    return make_coroutine(trace_async_step, locals, VEMO_ID("trace_async_method"),
                          VEMO_ID("VEMOFunctionsInstrumentor._create_trace_wrapper_method."
                                  "<locals>.trace_async_method"));
}

nb::object build_wrapper(const char* name, Impl impl, nb::handle data, bool coroutine) {
    FunctionBuilder fn(name, impl);
    fn.qualname(std::string(kCreatorQualname) + name)
        .module(VEMO_ID(kModuleName))
        .data(data)
        .param("wrapped")
        .param("instance")
        .param("args")
        .param("kwargs");
    if (coroutine) fn.coroutine();
    return fn.build();
}

}  // namespace

nb::object trim_data(nb::handle data, nb::handle max_length) {
    return Trimmer(max_length).root(data);
}

nb::object make_trace_wrappers(nb::handle module, nb::handle max_length) {
    nb::object data = nb::make_tuple(module, max_length, nb::dict());
    return nb::make_tuple(build_wrapper("trace_sync_method", trace_sync_method, data, false),
                          build_wrapper("trace_async_method", trace_async_method, data, true));
}

bool is_trace_wrapper(nb::handle wrapper) {
    if (!is_function(wrapper)) return false;
    nb::object module = nb::getattr(wrapper, VEMO_ID("__module__"), nb::none());
    nb::object qualname = nb::getattr(wrapper, VEMO_ID("__qualname__"), nb::none());
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) return false;
    return module.equal(VEMO_ID(kModuleName)) &&
           PyUnicode_Tailmatch(qualname.ptr(), nb::str(kCreatorQualname).ptr(), 0,
                               PY_SSIZE_T_MAX, -1) == 1;
}

}  // namespace vemo::telemetry
