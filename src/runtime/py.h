// Common ground for every module of the package: nanobind, interned names,
// dependency imports and a few small helpers over the interpreter.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace nb = nanobind;

namespace vemo::rt {

// An interned, process-lifetime string for attribute and keyword names.
// Each expansion keeps its own static, created on first use under the GIL.
#define VEMO_ID(text)                                                        \
    ([]() -> ::nanobind::handle {                                            \
        static PyObject* s_id = PyUnicode_InternFromString(text);            \
        return s_id;                                                         \
    }())

// Imports a module (dependency or one of ours) by its full name, as an
// `import a.b.c` statement would, and returns the module a.b.c itself.
nb::object import(const char* name);

// `from module import name`: the attribute, else the submodule of that name,
// else ImportError "cannot import name ..." as the interpreter words it.
nb::object import_from(const char* module, const char* name);

// The UTF-8 text of str(obj) for C++ code (messages, parsing); an exact str
// is taken as it is, a str subclass goes through its own __str__. Never fails on the text itself: characters that UTF-8
// cannot hold (lone surrogates from host data or a dependency's message) come
// out escaped as the 'backslashreplace' error handler writes them. An error
// raised by the object's __str__ propagates. Every conversion of Python text
// to C++ text goes through this.
std::string text_of(nb::handle obj);

// The UTF-8 bytes of a str's characters where the host would encode them
// strictly (`text.encode("utf-8")`): text without a UTF-8 form raises the
// interpreter's UnicodeEncodeError. The view lives as long as the str.
std::string_view utf8_of(nb::handle str);

// Calls `obj.name(args...)` with the interned name; errors propagate.
template <typename... Args>
nb::object call_method(nb::handle obj, nb::handle name, Args&&... args) {
    return obj.attr(name)(std::forward<Args>(args)...);
}

// Module attributes every module file sets.
void set_doc(nb::handle module, const char* doc);
void set_all(nb::handle module, std::initializer_list<const char*> names);

// A new Python list of str from C strings.
nb::list str_list(std::initializer_list<const char*> items);

namespace detail {
// The lowest address this thread's C stack may reach before a call into the
// library is refused; the maximum until the thread first asks.
extern thread_local uintptr_t stack_floor;
bool stack_left_slow(uintptr_t here) noexcept;
}  // namespace detail

// False, with RecursionError set, when the thread's C stack is nearly used
// up. The interpreter counts nested calls but assumes small C frames; the
// library's frames are larger, so a host raising sys.setrecursionlimit could
// otherwise re-enter the library until the process crashes. Every place the
// host calls into the library (functions, coroutine steps) asks first.
//
// The position measured is the frame's own address wherever the compiler
// gives it, not a local's: a local whose address is taken may live elsewhere
// (AddressSanitizer keeps such locals on a heap "fake stack" to catch use
// after return).
inline bool stack_left() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#elif defined(_MSC_VER)
    const auto here = reinterpret_cast<uintptr_t>(_AddressOfReturnAddress());
#else
    volatile char marker = 0;
    const auto here = reinterpret_cast<uintptr_t>(&marker);
#endif
    return here >= detail::stack_floor || detail::stack_left_slow(here);
}

// The same, raising the RecursionError.
inline void check_stack() {
    if (!stack_left()) throw nb::python_error();
}

// Guards a recursive walk over host data with the interpreter's recursion
// limit, so a structure that contains itself ends in RecursionError (the
// C stack is checked too).
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Reads os.environ[key] through the host's mapping (never C getenv, which
// does not see changes the host or a .env loader made); null when unset.
nb::object environ_get(nb::handle key);

// The same, with None for an unset variable (as os.getenv gives it).
nb::object environ_value(nb::handle key);

// The host's truth test (`if value:`); an error from __bool__/__len__ propagates.
bool truthy(nb::handle value);

// The annotation `a | b`, e.g. union_of(str, None) for `str | None`.
nb::object union_of(nb::handle a, nb::handle b);
inline nb::object optional(nb::handle type) { return union_of(type, Py_None); }

// Holds a Python lock (threading.Lock or RLock) for a scope, as `with lock:`
// does: acquired on construction, released on every way out, keeping an error
// that is on its way out.
class HeldLock {
  public:
    explicit HeldLock(nb::handle lock);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    nb::object lock_;
};

}  // namespace vemo::rt
