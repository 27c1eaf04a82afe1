// The with statement from C++: `with manager as value: body(value)`, run as
// the interpreter runs it, and the scope of an except clause.
#pragma once

#include "runtime/errors.h"
#include "runtime/py.h"

#include <type_traits>

namespace vemo::rt {

// Makes `exc` the exception being handled for a scope, as an except clause
// does, so an error raised inside the scope (a failing __str__, logging, an
// exception's constructor, a context manager's __exit__) gets it as its
// __context__. The previous one is restored on every way out.
class Handling {
  public:
    explicit Handling(nb::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

  private:
    PyObject* previous_;
};

// A context manager type whose methods cannot change (an immutable type such
// as _thread.RLock), given with the method descriptors of its class, so a
// manager of exactly that type skips the lookups: `enter` and `exit` are its
// __enter__ and __exit__, `plain_exit` a method taking no arguments that does
// what __exit__(None, None, None) does (a lock's release), saving the
// packing of three arguments on the usual way out. A `type` that is null or
// None matches nothing.
struct KnownManager {
    PyObject* type;
    PyObject* enter;
    PyObject* exit;
    PyObject* plain_exit;
};

// The body of a with block: runs with the value __enter__ returned.
using WithBody = nb::object (*)(void* context, nb::handle value);

// What a with block does when __exit__ raises while an error of the body is
// on its way out.
enum class ExitError {
    // As the interpreter does: the error of __exit__ goes on, with the body's
    // as its __context__.
    Replaces,
    // The body's error goes on and an `Exception` of __exit__ is dropped: for
    // a manager whose clean-up can fail after the body has already failed (a
    // session or transaction whose rollback meets a lost connection), where
    // the body's error is the one that says what went wrong. A BaseException
    // of __exit__ (KeyboardInterrupt) still goes on.
    KeepsBodyError,
};

// `with manager as value: return body(value)`: __enter__ and __exit__ looked
// up on the manager's type and bound as the statement binds them (TypeError
// in the interpreter's words when either is missing), __exit__ called on
// every way out. An error leaving the body, C++ or Python, reaches __exit__
// as the Python error it is, as the exception being handled; __exit__ may
// swallow it by returning a true value (the result is then None), and an
// error of __exit__ itself gets it as its __context__. `known`, when not
// null, names a type taken without lookups; `exit_error` says which error
// goes on when both the body and __exit__ raise.
nb::object run_with(nb::handle manager, const KnownManager* known, WithBody body, void* context,
                    ExitError exit_error = ExitError::Replaces);

namespace detail {
template <typename F>
nb::object with_body(void* context, nb::handle value) {
    auto& body = *static_cast<std::remove_reference_t<F>*>(context);
    if constexpr (std::is_void_v<std::invoke_result_t<decltype(body), nb::handle>>) {
        body(value);
        return nb::none();
    } else {
        return body(value);
    }
}
}  // namespace detail

// The same for a lambda or other callable `body(nb::handle value)` returning
// nb::object or nothing, called before with_block returns (it may capture
// C++ references to the caller's handles).
template <typename F>
nb::object with_block(nb::handle manager, F&& body) {
    return run_with(manager, nullptr, &detail::with_body<F>, static_cast<void*>(&body));
}

template <typename F>
nb::object with_block(nb::handle manager, const KnownManager& known, F&& body) {
    return run_with(manager, &known, &detail::with_body<F>, static_cast<void*>(&body));
}

template <typename F>
nb::object with_block(nb::handle manager, ExitError exit_error, F&& body) {
    return run_with(manager, nullptr, &detail::with_body<F>, static_cast<void*>(&body),
                    exit_error);
}

}  // namespace vemo::rt
