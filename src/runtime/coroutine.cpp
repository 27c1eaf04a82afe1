#include "runtime/coroutine.h"

#include "runtime/errors.h"

namespace vemo::rt {

// Where a coroutine is in its life, as the interpreter's own coroutines tell
// it: every operation checks this first, so none can reach a coroutine that
// is running (re-entered from inside itself) or already over.
enum class Status : unsigned char { Created, Suspended, Running, Finished };

struct CoroutineObject {
    PyObject_HEAD
    Step step;
    int state;
    Status status;
    bool catch_errors;  // of the await in progress
    bool failed;        // the step is resumed with an exception
    PyObject* locals;   // list
    PyObject* inner;    // iterator of the awaitable in progress
    PyObject* pending;  // awaitable a step asked for, not yet started
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
};

// Filled in when the type is readied; only the header is static.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
static PyTypeObject CoroutineType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int Frame::state() const { return co_->state; }
bool Frame::failed() const { return co_->failed; }
nb::handle Frame::local(size_t i) const { return PyList_GET_ITEM(co_->locals, (Py_ssize_t)i); }
void Frame::set_local(size_t i, nb::handle value) const {
    if (PyList_SetItem(co_->locals, (Py_ssize_t)i, Py_NewRef(value.ptr())) < 0)
        throw nb::python_error();
}
nb::object Frame::await_(nb::handle awaitable, int next, bool catch_errors) const {
    Py_XSETREF(co_->pending, Py_NewRef(awaitable.ptr()));
    co_->state = next;
    co_->catch_errors = catch_errors;
    // The type object doubles as the "suspend" marker: it is never a result.
    return nb::borrow((PyObject*)&CoroutineType);
}

namespace {

CoroutineObject* as_co(PyObject* o) { return reinterpret_cast<CoroutineObject*>(o); }
bool is_co(PyObject* o) { return Py_TYPE(o) == &CoroutineType; }

// The iterator behind `await obj`, as the interpreter gets it.
PyObject* awaitable_iter(PyObject* o) {
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    PyTypeObject* t = Py_TYPE(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (it && !PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_CLEAR(it);
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "'%.100s' object can't be awaited", t->tp_name);
    return nullptr;
}

// The end of a coroutine: what it held goes at once, as a finished frame's
// locals do.
void finish(CoroutineObject* co) {
    co->status = Status::Finished;
    Py_CLEAR(co->inner);
    Py_CLEAR(co->pending);
    Py_CLEAR(co->locals);
}

// A StopIteration leaving a coroutine's body would read as its return to
// whoever drives it, so the interpreter turns it into a RuntimeError.
void convert_stop_iteration() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    PyObject* stop = PyErr_GetRaisedException();
    PyObject* error = PyObject_CallFunction(PyExc_RuntimeError, "s",
                                            "coroutine raised StopIteration");
    if (!error) {
        Py_DECREF(stop);
        return;
    }
    PyException_SetCause(error, Py_NewRef(stop));
    PyException_SetContext(error, stop);
    PyErr_SetRaisedException(error);
}

// Runs step functions until one suspends on an awaitable that yields (NEXT)
// or the coroutine ends (RETURN / ERROR). `value` is what to resume with; with
// `error` the step resumes with the exception that is set. The coroutine is
// Running on entry and Suspended or Finished on return.
PySendResult run(CoroutineObject* co, PyObject* value, bool error, PyObject** result) {
    nb::object current = nb::borrow(value ? value : Py_None);
    for (;;) {
        if (error) {
            if (!co->catch_errors) {
                convert_stop_iteration();
                finish(co);
                return PYGEN_ERROR;
            }
            current = nb::steal(PyErr_GetRaisedException());
            co->failed = true;
        }
        nb::object out;
        try {
            // A step that cannot start for want of C stack ends the
            // coroutine with RecursionError, as a body that cannot be
            // resumed does.
            check_stack();
            Frame frame(co);
            out = co->step(frame, current);
        } catch (...) {
            translate_current_exception();
            convert_stop_iteration();
            finish(co);
            return PYGEN_ERROR;
        }
        co->failed = false;
        if (!out.is((PyObject*)&CoroutineType)) {
            finish(co);
            *result = out.is_valid() ? out.release().ptr() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        nb::object awaitable = nb::steal(co->pending);
        co->pending = nullptr;
        co->inner = awaitable_iter(awaitable.ptr());
        if (!co->inner) {
            error = true;
            continue;
        }
        nb::object inner = nb::borrow(co->inner);
        PyObject* sent = nullptr;
        PySendResult r = PyIter_Send(inner.ptr(), Py_None, &sent);
        if (r == PYGEN_NEXT) {
            co->status = Status::Suspended;
            *result = sent;
            return PYGEN_NEXT;
        }
        Py_CLEAR(co->inner);
        current = nb::steal(sent);
        error = r == PYGEN_ERROR;
    }
}

// send(), __next__ and the interpreter's own sends, and the resumption that
// throw() and close() end in. `arg` is null for __next__; with `exc` the
// exception that is set is raised at the await in progress. `closing` keeps
// a finished coroutine quiet, as close() needs.
PySendResult send_ex(CoroutineObject* co, PyObject* arg, bool exc, bool closing,
                     PyObject** result) {
    *result = nullptr;
    if (co->status == Status::Created && arg && arg != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return PYGEN_ERROR;
    }
    if (co->status == Status::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    if (co->status == Status::Finished) {
        if (!closing)
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    const bool started = co->status == Status::Suspended;
    co->status = Status::Running;
    if (!started) {
        if (exc) {
            // Raised before the body begins: it leaves unchanged.
            finish(co);
            return PYGEN_ERROR;
        }
        return run(co, Py_None, false, result);
    }
    if (exc || !co->inner) {
        // The awaitable in progress is dropped, not closed, as an exception
        // raised at an `await` drops it.
        Py_CLEAR(co->inner);
        return run(co, exc ? nullptr : arg, exc, result);
    }
    nb::object inner = nb::borrow(co->inner);
    PyObject* sent = nullptr;
    PySendResult r = PyIter_Send(inner.ptr(), arg ? arg : Py_None, &sent);
    if (r == PYGEN_NEXT) {
        co->status = Status::Suspended;
        *result = sent;
        return PYGEN_NEXT;
    }
    Py_CLEAR(co->inner);
    nb::object value = nb::steal(sent);
    return run(co, value.ptr(), r == PYGEN_ERROR, result);
}

// A send result as the iterator protocol gives it: a return value becomes
// StopIteration(value), built as an object so a tuple is not unpacked, and a
// bare StopIteration for None (nothing at all for __next__).
PyObject* to_iter_result(PySendResult r, PyObject* value, bool from_next) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_ERROR) return nullptr;
    if (value == Py_None) {
        Py_DECREF(value);
        if (!from_next) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

// The value of the StopIteration that is set (None without one), cleared.
PyObject* fetch_stop_value() {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return Py_NewRef(Py_None);
    PyObject* value = PyObject_GetAttrString(exc, "value");
    Py_DECREF(exc);
    return value;
}

// Closes the iterator of an await, as a coroutine being closed does; 0 or -1
// with the error of its close() set.
int close_inner(PyObject* inner) {
    PyObject* close = nullptr;
    if (PyObject_GetOptionalAttr(inner, VEMO_ID("close").ptr(), &close) < 0)
        PyErr_WriteUnraisable(inner);
    if (!close) return 0;
    PyObject* r = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// The exception object that `raise typ(val)` would raise, as the interpreter
// builds it for throw(): val itself when it already is one, else typ called
// with val (a tuple spread as the arguments). When that call fails, its own
// error is the exception.
PyObject* instantiate(PyObject* typ, PyObject* val) {
    if (val && PyExceptionInstance_Check(val)) {
        int sub = PyObject_IsSubclass((PyObject*)Py_TYPE(val), typ);
        if (sub > 0) return Py_NewRef(val);
        if (sub < 0) return PyErr_GetRaisedException();
    }
    PyObject* exc;
    if (!val || val == Py_None) exc = PyObject_CallNoArgs(typ);
    else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
    else exc = PyObject_CallOneArg(typ, val);
    if (!exc) return PyErr_GetRaisedException();
    if (!PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %s",
                     typ, Py_TYPE(exc)->tp_name);
        Py_DECREF(exc);
        return PyErr_GetRaisedException();
    }
    return exc;
}

// What throw() was given as one exception object (new reference), or null
// with TypeError set, worded as the interpreter words it, when it is not
// something that can be raised.
PyObject* thrown_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc;
    if (PyExceptionClass_Check(typ)) {
        exc = instantiate(typ, val);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb && PyException_SetTraceback(exc, tb) < 0) {
        Py_DECREF(exc);
        return nullptr;
    }
    return exc;
}

PyObject* throw_ex(CoroutineObject* co, PyObject* typ, PyObject* val, PyObject* tb);

// Passes a throw on to the iterator of the await in progress; null with an
// error set when it did not yield. `absent` is set when it has no throw().
PyObject* throw_inner(PyObject* inner, PyObject* typ, PyObject* val, PyObject* tb, bool& absent) {
    absent = false;
    if (is_co(inner)) return throw_ex(as_co(inner), typ, val, tb);
    PyObject* method = nullptr;
    if (PyObject_GetOptionalAttr(inner, VEMO_ID("throw").ptr(), &method) < 0) return nullptr;
    if (!method) {
        absent = true;
        return nullptr;
    }
    nb::object held = nb::steal(method);
    // As the interpreter does, the values go on as they were given; an inner
    // coroutine of the interpreter's may repeat the deprecation warning for
    // the three-value form, at the same place in the caller's code.
    PyObject* args[] = {typ, val, tb};
    const size_t n = tb ? 3 : val ? 2 : 1;
    return PyObject_Vectorcall(method, args, n, nullptr);
}

PyObject* resume_with_error(CoroutineObject* co) {
    PyObject* value = nullptr;
    PySendResult r = send_ex(co, Py_None, true, false, &value);
    return to_iter_result(r, value, false);
}

// throw(typ[, val[, tb]]) once the arguments are counted.
PyObject* throw_ex(CoroutineObject* co, PyObject* typ, PyObject* val, PyObject* tb) {
    if (co->status == Status::Suspended && co->inner) {
        nb::object inner = nb::borrow(co->inner);
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            co->status = Status::Running;
            const int err = close_inner(inner.ptr());
            co->status = Status::Suspended;
            if (err < 0) return resume_with_error(co);
        } else {
            bool absent = false;
            co->status = Status::Running;
            PyObject* out = throw_inner(inner.ptr(), typ, val, tb, absent);
            co->status = Status::Suspended;
            if (out) return out;  // the inner awaitable yielded again
            if (!absent) {
                if (!PyErr_Occurred()) return nullptr;
                Py_CLEAR(co->inner);
                if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return resume_with_error(co);
                nb::object done = nb::steal(fetch_stop_value());
                if (!done) return resume_with_error(co);
                PyObject* value = nullptr;
                PySendResult r = send_ex(co, done.ptr(), false, false, &value);
                return to_iter_result(r, value, false);
            }
        }
    }
    PyObject* exc = thrown_exception(typ, val, tb);
    if (!exc) return nullptr;
    PyErr_SetRaisedException(exc);
    return resume_with_error(co);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, "
                     "use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    return throw_ex(as_co(self), args[0], nargs > 1 ? args[1] : nullptr,
                    nargs > 2 ? args[2] : nullptr);
}

PyObject* close_ex(CoroutineObject* co) {
    switch (co->status) {
        case Status::Created: finish(co); Py_RETURN_NONE;
        case Status::Finished: Py_RETURN_NONE;
        case Status::Running: break;  // refused by send_ex below
        case Status::Suspended:
            if (co->inner) {
                nb::object inner = nb::borrow(co->inner);
                co->status = Status::Running;
                const int err = close_inner(inner.ptr());
                co->status = Status::Suspended;
                if (err < 0) break;  // that error is raised at the await instead
            }
            PyErr_SetNone(PyExc_GeneratorExit);
            break;
    }
    if (co->status == Status::Running) PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* value = nullptr;
    PySendResult r = send_ex(co, Py_None, true, true, &value);
    if (r == PYGEN_NEXT) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) return value;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) { return close_ex(as_co(self)); }

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return send_ex(as_co(self), arg, false, false, result);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult r = send_ex(as_co(self), arg, false, false, &value);
    return to_iter_result(r, value, false);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* value = nullptr;
    PySendResult r = send_ex(as_co(self), nullptr, false, false, &value);
    return to_iter_result(r, value, true);
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// As the interpreter's coroutines are when collected: one never awaited says
// so (a forgotten `await`), a suspended one is closed, so the step function
// and the awaitable in progress see GeneratorExit and can clean up.
void co_finalize(PyObject* self) {
    CoroutineObject* co = as_co(self);
    if (co->status != Status::Suspended && co->status != Status::Created) return;
    PyObject* pending = PyErr_GetRaisedException();
    if (co->status == Status::Created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited",
                             co->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else if (PyObject* r = close_ex(co)) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(pending);
}

int co_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* co = as_co(self);
    Py_VISIT(co->locals);
    Py_VISIT(co->inner);
    Py_VISIT(co->pending);
    Py_VISIT(co->name);
    Py_VISIT(co->qualname);
    return 0;
}

int co_clear(PyObject* self) {
    CoroutineObject* co = as_co(self);
    Py_CLEAR(co->locals);
    Py_CLEAR(co->inner);
    Py_CLEAR(co->pending);
    Py_CLEAR(co->name);
    Py_CLEAR(co->qualname);
    return 0;
}

void co_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    CoroutineObject* co = as_co(self);
    PyObject_GC_UnTrack(self);
    if (co->weakrefs) PyObject_ClearWeakRefs(self);
    co_clear(self);
    PyObject_GC_Del(self);
}

PyObject* co_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_co(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_co(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_co(self)->qualname); }
PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_co(self)->status == Status::Running);
}
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_co(self)->status == Status::Suspended);
}
PyObject* get_await(PyObject* self, void*) {
    CoroutineObject* co = as_co(self);
    return Py_NewRef(co->status == Status::Suspended && co->inner ? co->inner : Py_None);
}

PyGetSetDef co_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef co_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coro_async = {coro_await, nullptr, nullptr, am_send};

}  // namespace

void init_coroutine_type() {
    if (CoroutineType.tp_flags & Py_TPFLAGS_READY) return;
    CoroutineType.tp_name = "vemo_core.coroutine";
    CoroutineType.tp_basicsize = sizeof(CoroutineObject);
    CoroutineType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CoroutineType.tp_doc = "A coroutine of the vemo_core package.";
    CoroutineType.tp_as_async = &coro_async;
    CoroutineType.tp_iter = PyObject_SelfIter;
    CoroutineType.tp_iternext = coro_iternext;
    CoroutineType.tp_dealloc = co_dealloc;
    CoroutineType.tp_finalize = co_finalize;
    CoroutineType.tp_traverse = co_traverse;
    CoroutineType.tp_clear = co_clear;
    CoroutineType.tp_repr = co_repr;
    CoroutineType.tp_getset = co_getset;
    CoroutineType.tp_methods = co_methods;
    CoroutineType.tp_weaklistoffset = offsetof(CoroutineObject, weakrefs);
    if (PyType_Ready(&CoroutineType) < 0) throw nb::python_error();
    import("collections.abc").attr("Coroutine").attr("register")(
        nb::handle((PyObject*)&CoroutineType));
}

nb::object make_coroutine(Step step, nb::handle locals_list, nb::handle name,
                          nb::handle qualname) {
    init_coroutine_type();
    nb::object locals = nb::steal(PySequence_List(locals_list.ptr()));
    if (!locals) throw nb::python_error();
    CoroutineObject* co = PyObject_GC_New(CoroutineObject, &CoroutineType);
    if (!co) throw nb::python_error();
    co->step = step;
    co->state = 0;
    co->status = Status::Created;
    co->catch_errors = co->failed = false;
    co->locals = locals.release().ptr();
    co->inner = nullptr;
    co->pending = nullptr;
    co->name = Py_NewRef(name.ptr());
    co->qualname = Py_NewRef(qualname.ptr());
    co->weakrefs = nullptr;
    PyObject_GC_Track((PyObject*)co);
    return nb::steal((PyObject*)co);
}

}  // namespace vemo::rt
