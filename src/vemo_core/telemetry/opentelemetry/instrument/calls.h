// Method calls for the tracing wrappers, which run on every traced call and
// every traced request: vectorcall with interned names, so no bound method,
// argument tuple or keyword dictionary is made per call (measured in
// bench/bench_telemetry.py).
#pragma once

#include "runtime/runtime.h"

#include <initializer_list>

namespace vemo::telemetry {

// A tuple of interned keyword names, for call_kw.
PyObject* make_kwnames(std::initializer_list<const char*> names);

// One tuple per expansion, made on first use and kept, like VEMO_ID.
#define VEMO_KWNAMES(...)                                                        \
    ([]() -> ::nanobind::handle {                                                \
        static PyObject* s_names = ::vemo::telemetry::make_kwnames({__VA_ARGS__}); \
        return s_names;                                                          \
    }())

// obj.name(*args)
template <typename... A>
nb::object call(nb::handle obj, nb::handle name, A&&... args) {
    PyObject* argv[] = {obj.ptr(), nb::handle(args).ptr()...};
    PyObject* out = PyObject_VectorcallMethod(
        name.ptr(), argv, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!out) throw nb::python_error();
    return nb::steal(out);
}

// obj.name(*positional, **dict(zip(kwnames, keyword)))
nb::object call_kw(nb::handle obj, nb::handle name, std::initializer_list<nb::handle> positional,
                   std::initializer_list<nb::handle> keyword, nb::handle kwnames);

// fn(*positional, **dict(zip(kwnames, keyword)))
nb::object call_fn_kw(nb::handle fn, std::initializer_list<nb::handle> positional,
                      std::initializer_list<nb::handle> keyword, nb::handle kwnames);

}  // namespace vemo::telemetry
