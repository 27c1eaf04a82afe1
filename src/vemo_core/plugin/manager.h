// Shared by the two files of vemo_core.plugin.manager: manager.cpp holds the
// module, the construction of PluginManager and the .env loading;
// manager_registration.cpp holds plugin registration and the lookups. This
// is not a module of its own.
#pragma once

#include "runtime/runtime.h"
#include "vemo_core/plugin/type_match.h"

#include <vector>

namespace vemo::plugin {


// Owns a message made by PyUnicode_FromFormat (null: the error is raised).
nb::object text(PyObject* formatted);
[[noreturn]] void raise_text(PyObject* type, PyObject* formatted);

// `a, b, ... = obj` with the interpreter's messages.
std::vector<nb::object> unpack(nb::handle obj, size_t n);

// Methods of PluginManager; their data slot is the manager module.
nb::object prepare_registration(rt::Args& a);
nb::object register_plugin(rt::Args& a);
nb::object aregister_plugin(rt::Args& a);
nb::object get_plugin(rt::Args& a);
nb::object get_plugins(rt::Args& a);
nb::object get_handlers(rt::Args& a);
nb::object get_handler(rt::Args& a);

}  // namespace vemo::plugin
