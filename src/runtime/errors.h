// Raising and catching Python exceptions from C++.
//
// A Python error travels through C++ as nb::python_error and is restored at
// the boundary (the function trampoline, a module's exec). To catch a Python
// class, catch nb::python_error and test `e.matches(cls)`; rethrow (`throw;`)
// anything else so it reaches the host unchanged.
#pragma once

#include "runtime/py.h"

namespace vemo::rt {

// raise type(message), with a message of C++ text (UTF-8) or of Python text
// (kept as it is, lone surrogates included).
[[noreturn]] void raise(nb::handle type, const std::string& message);
[[noreturn]] void raise(nb::handle type, nb::handle message);

// raise an exception object (an instance, or a class to instantiate)
[[noreturn]] void raise_object(nb::handle exc);

// raise type(message) from cause: the new error's __cause__ is the caught one.
[[noreturn]] void raise_from(nb::python_error& cause, nb::handle type,
                             const std::string& message);
[[noreturn]] void raise_from(nb::python_error& cause, nb::handle type, nb::handle message);

// raise exc from cause, with an already built exception object.
[[noreturn]] void raise_object_from(nb::python_error& cause, nb::handle exc);

// Sets the Python error indicator from whatever C++ exception is in flight.
// Use inside `catch (...)` at a boundary to the interpreter.
void translate_current_exception() noexcept;

// Runs body and turns any C++ exception into a set Python error; returns
// false in that case. For C-API slots that must not throw.
template <typename F>
bool guarded(F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        translate_current_exception();
        return false;
    }
}

}  // namespace vemo::rt
