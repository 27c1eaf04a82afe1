#include "runtime/coroutine.h"

#include "runtime/errors.h"

namespace vemo::rt {

struct CoroutineObject {
    PyObject_HEAD
    Step step;
    int state;
    bool finished;
    bool running;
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

// Sets the error indicator from what `throw` was given: an instance or a class.
void set_thrown(PyObject* exc) {
    if (PyExceptionInstance_Check(exc)) PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
    else PyErr_SetObject(exc, nullptr);
}

void finish(CoroutineObject* co) {
    co->finished = true;
    Py_CLEAR(co->inner);
    Py_CLEAR(co->pending);
}

// Runs step functions until one suspends on an awaitable that yields (NEXT)
// or the coroutine ends (RETURN / ERROR). `value` is what to resume with; an
// error set on entry (with `error` true) resumes with that exception.
PySendResult run(CoroutineObject* co, PyObject* value, bool error, PyObject** result) {
    nb::object current = nb::borrow(value ? value : Py_None);
    for (;;) {
        if (error) {
            if (!co->catch_errors) {
                finish(co);
                return PYGEN_ERROR;
            }
            current = nb::steal(PyErr_GetRaisedException());
            co->failed = true;
        }
        nb::object out;
        try {
            Frame frame(co);
            out = co->step(frame, current);
        } catch (...) {
            translate_current_exception();
            finish(co);
            return PYGEN_ERROR;
        }
        co->failed = false;
        if (!out.is((PyObject*)&CoroutineType)) {
            finish(co);
            *result = out.is_valid() ? out.release().ptr() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyObject* awaitable = co->pending;
        co->pending = nullptr;
        co->inner = awaitable_iter(awaitable);
        Py_DECREF(awaitable);
        if (!co->inner) {
            error = true;
            continue;
        }
        PyObject* sent = nullptr;
        PySendResult r = PyIter_Send(co->inner, Py_None, &sent);
        if (r == PYGEN_NEXT) {
            *result = sent;
            return PYGEN_NEXT;
        }
        Py_CLEAR(co->inner);
        if (r == PYGEN_RETURN) {
            current = nb::steal(sent);
            error = false;
        } else {
            error = true;
        }
    }
}

// Feeds the awaitable in progress, or starts the coroutine.
PySendResult co_send_impl(CoroutineObject* co, PyObject* arg, PyObject** result) {
    if (co->finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return PYGEN_ERROR;
    }
    if (co->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    co->running = true;
    PySendResult r;
    if (!co->inner) {
        if (co->state == 0 && arg != Py_None) {
            co->running = false;
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        r = run(co, Py_None, false, result);
    } else {
        PyObject* sent = nullptr;
        PySendResult s = PyIter_Send(co->inner, arg, &sent);
        if (s == PYGEN_NEXT) {
            *result = sent;
            r = PYGEN_NEXT;
        } else {
            Py_CLEAR(co->inner);
            r = run(co, sent, s == PYGEN_ERROR, result);
            Py_XDECREF(sent);
        }
    }
    co->running = false;
    return r;
}

PySendResult am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return co_send_impl(as_co(self), arg, result);
}

// Turns a send result into the iterator protocol: a return value becomes
// StopIteration(value), built as an object so a tuple is not unpacked.
PyObject* to_iter_result(PySendResult r, PyObject* value, bool stop_on_none) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_ERROR) return nullptr;
    if (value == Py_None && !stop_on_none) {
        Py_DECREF(value);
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

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* value = nullptr;
    PySendResult r = co_send_impl(as_co(self), arg, &value);
    return to_iter_result(r, value, true);
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* value = nullptr;
    PySendResult r = co_send_impl(as_co(self), Py_None, &value);
    return to_iter_result(r, value, false);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    CoroutineObject* co = as_co(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument");
        return nullptr;
    }
    if (co->finished) {
        // As for a finished native coroutine: the exception is raised here.
        set_thrown(args[0]);
        return nullptr;
    }
    if (co->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    co->running = true;
    PyObject* value = nullptr;
    PySendResult r;
    if (co->inner) {
        PyObject* thrower = PyObject_GetAttrString(co->inner, "throw");
        if (thrower) {
            PyObject* out = PyObject_Vectorcall(thrower, args, (size_t)nargs, nullptr);
            Py_DECREF(thrower);
            if (out) {
                co->running = false;
                return out;  // the inner awaitable yielded again
            }
            Py_CLEAR(co->inner);
            if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyObject* exc = PyErr_GetRaisedException();
                PyObject* v = PyObject_GetAttrString(exc, "value");
                Py_DECREF(exc);
                if (!v) {
                    co->running = false;
                    finish(co);
                    return nullptr;
                }
                r = run(co, v, false, &value);
                Py_DECREF(v);
            } else {
                r = run(co, nullptr, true, &value);
            }
        } else {
            // The awaitable cannot take the exception: raise it here.
            PyErr_Clear();
            Py_CLEAR(co->inner);
            set_thrown(args[0]);
            r = run(co, nullptr, true, &value);
        }
    } else {
        set_thrown(args[0]);
        finish(co);
        r = PYGEN_ERROR;
    }
    co->running = false;
    return to_iter_result(r, value, true);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    CoroutineObject* co = as_co(self);
    if (co->inner) {
        PyObject* res = PyObject_CallMethod(co->inner, "close", nullptr);
        if (!res) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
            else {
                finish(co);
                return nullptr;
            }
        }
        Py_XDECREF(res);
    }
    finish(co);
    Py_RETURN_NONE;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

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
    CoroutineObject* co = as_co(self);
    PyObject_GC_UnTrack(self);
    if (co->weakrefs) PyObject_ClearWeakRefs(self);
    if (co->inner) {
        // Close what we were awaiting, so it does not warn or leak.
        PyObject* exc = PyErr_GetRaisedException();
        PyObject* res = PyObject_CallMethod(co->inner, "close", nullptr);
        if (!res) PyErr_Clear();
        Py_XDECREF(res);
        PyErr_SetRaisedException(exc);
    }
    co_clear(self);
    PyObject_GC_Del(self);
}

PyObject* co_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_co(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_co(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_co(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_co(self)->running); }

PyGetSetDef co_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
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
    co->finished = co->running = co->catch_errors = co->failed = false;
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
