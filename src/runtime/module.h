// The module table and the importer that serves it.
//
// Every module of the package is one .cpp file that registers its full
// name, whether it is a package, and an exec function. The extension's init
// makes the root a package and puts one finder on sys.meta_path; a module's
// exec function runs the first time the module is imported, on the module
// object the import system created, so laziness, import order and
// sys.modules behave as for ordinary modules. Exec functions must be
// idempotent: importlib.reload runs them again on the same module.
#pragma once

#include "runtime/py.h"

#include <string_view>

namespace vemo::rt {

using ExecFn = void (*)(nb::handle module);

struct ModuleDef {
    const char* name;
    bool is_package;
    ExecFn exec;
};

struct ModuleRegistration {
    ModuleRegistration(const char* name, bool is_package, ExecFn exec);
};

// The registered module of that full name, or null.
const ModuleDef* find_module(std::string_view name);

// Runs from the extension's init on the root module object.
void init_package(nb::handle root);

}  // namespace vemo::rt

// One per module file, at namespace scope.
#define VEMO_MODULE(full_name, exec_fn)                                          \
    namespace {                                                                  \
    const ::vemo::rt::ModuleRegistration vemo_module_registration{full_name, false, exec_fn}; \
    }
#define VEMO_PACKAGE(full_name, exec_fn)                                         \
    namespace {                                                                  \
    const ::vemo::rt::ModuleRegistration vemo_module_registration{full_name, true, exec_fn}; \
    }
