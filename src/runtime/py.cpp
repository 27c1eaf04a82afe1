#include "runtime/py.h"

#include "runtime/errors.h"

#include <algorithm>
#include <utility>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace vemo::rt {

nb::object import(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (!m) throw nb::python_error();
    return nb::steal(m);
}

nb::object import_from(const char* module, const char* name) {
    nb::object mod = import(module);
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    // As the import statement does: a submodule of that name, if one exists.
    std::string full = std::string(module) + "." + name;
    PyObject* sub = PyImport_ImportModule(full.c_str());
    if (sub) {
        Py_DECREF(sub);
        value = PyObject_GetAttrString(mod.ptr(), name);
        if (value) return nb::steal(value);
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_ImportError))
        throw nb::python_error();
    PyErr_Clear();
    nb::object exc = nb::steal(PyObject_CallFunction(
        PyExc_ImportError, "N", PyUnicode_FromFormat("cannot import name '%s' from '%s'", name, module)));
    if (!exc) throw nb::python_error();
    exc.attr("name") = nb::str(module);
    raise_object(exc);
}

std::string text_of(nb::handle obj) {
    // Only an exact str is its own text: a subclass may have its own __str__
    // (an enumeration member's, for one), and str() is what the caller means.
    nb::object text = nb::borrow(obj);
    if (!PyUnicode_CheckExact(obj.ptr())) {
        PyObject* s = PyObject_Str(obj.ptr());
        if (!s) throw nb::python_error();
        text = nb::steal(s);
    }
    Py_ssize_t n = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &n))
        return std::string(utf8, static_cast<size_t>(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!bytes) throw nb::python_error();
    std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

std::string_view utf8_of(nb::handle str) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
    if (!utf8) throw nb::python_error();
    return std::string_view(utf8, static_cast<size_t>(n));
}

void set_doc(nb::handle module, const char* doc) {
    module.attr(VEMO_ID("__doc__")) = nb::str(doc);
}

nb::list str_list(std::initializer_list<const char*> items) {
    nb::list out;
    for (const char* s : items) out.append(nb::str(s));
    return out;
}

void set_all(nb::handle module, std::initializer_list<const char*> names) {
    module.attr(VEMO_ID("__all__")) = str_list(names);
}

namespace detail {

thread_local uintptr_t stack_floor = UINTPTR_MAX;

namespace {

// The lowest address of the calling thread's stack; 0 before the thread
// first asks, or where the platform does not tell.
thread_local uintptr_t stack_low = 0;

// The lowest address of the calling thread's stack and its size, or {0, 0}
// where the platform does not tell.
std::pair<uintptr_t, size_t> stack_bounds() {
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return {0, 0};
    void* low = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return {0, 0};
    return {reinterpret_cast<uintptr_t>(low), size};
#elif defined(__APPLE__)
    const size_t size = pthread_get_stacksize_np(pthread_self());
    const auto high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(pthread_self()));
    return {high - size, size};
#else
    return {0, 0};
#endif
}

}  // namespace

// `here` is the caller's position (see stack_left): this frame's own locals
// prove nothing about it.
bool stack_left_slow(uintptr_t here) noexcept {
    if (stack_floor == UINTPTR_MAX) {
        // What is kept free: room for the deepest run of library and
        // interpreter frames between two checks, and for the error's way out.
        // A quarter of a small thread stack, at most 256 KiB.
        auto [low, size] = stack_bounds();
        const size_t margin = std::min<size_t>(size / 4, 256 * 1024);
        stack_low = low;
        stack_floor = low ? low + margin : 0;
    }
    if (here >= stack_floor) return true;
    // Below the thread's stack altogether: the caller runs on a stack of its
    // own (a fiber, a coroutine library's stack), whose end is not known
    // here. Refusing every call there would be wrong; nothing is checked.
    if (here < stack_low) return true;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return false;
}

}  // namespace detail

RecursionGuard::RecursionGuard(const char* where) {
    check_stack();
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
}

RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

nb::object environ_get(nb::handle key) {
    // os is loaded at interpreter start-up: take it from sys.modules rather
    // than through the full import protocol, which would double the cost of
    // a read. os.environ itself is still looked up at every call.
    PyObject* os = nullptr;
    if (PyDict_GetItemRef(PyImport_GetModuleDict(), VEMO_ID("os").ptr(), &os) < 0)
        throw nb::python_error();
    if (!os) {
        os = PyImport_Import(VEMO_ID("os").ptr());
        if (!os) throw nb::python_error();
    }
    nb::object os_module = nb::steal(os);
    nb::object environ = os_module.attr(VEMO_ID("environ"));
    PyObject* value = PyObject_CallMethodOneArg(environ.ptr(), VEMO_ID("get").ptr(), key.ptr());
    if (!value) throw nb::python_error();
    if (value == Py_None) {
        Py_DECREF(value);
        return nb::object();
    }
    return nb::steal(value);
}

nb::object environ_value(nb::handle key) {
    nb::object value = environ_get(key);
    return value.is_valid() ? value : nb::none();
}

bool truthy(nb::handle value) {
    const int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

nb::object union_of(nb::handle a, nb::handle b) {
    PyObject* u = PyNumber_Or(a.ptr(), b.ptr());
    if (!u) throw nb::python_error();
    return nb::steal(u);
}

HeldLock::HeldLock(nb::handle lock) : lock_(nb::borrow(lock)) {
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VEMO_ID("acquire").ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

HeldLock::~HeldLock() {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), VEMO_ID("release").ptr());
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_SetRaisedException(pending);
}

}  // namespace vemo::rt
