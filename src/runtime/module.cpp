/*
 * Keeps the table of registered modules and a meta-path finder that serves them. Registrations
 * fill the table from static initialisers. init_package readies the function and coroutine types,
 * gives the root an empty __path__ so it counts as a package, puts the finder first on
 * sys.meta_path, then runs the root's exec function. The finder answers only for registered names
 * other than the root, leaves module creation to the default, and runs the exec function from
 * exec_module.
 */
#include "runtime/module.h"

#include "runtime/coroutine.h"
#include "runtime/errors.h"
#include "runtime/function.h"
#include "runtime/klass.h"

#include <vector>

namespace vemo::rt {

namespace {

// A function-local static exists before the first registration pushes to it, whatever order other
// files' static initialisers run in.
std::vector<ModuleDef>& table() {
    static std::vector<ModuleDef> modules;
    return modules;
}

constexpr const char* kRoot = "vemo_core";

// find_spec(fullname, path=None, target=None)
nb::object finder_find_spec(Args& a) {
    nb::handle fullname = a[0];
    if (!PyUnicode_Check(fullname.ptr())) return nb::none();
    // A name that is not UTF-8 comes out escaped, which no module's name is.
    const std::string name = text_of(fullname);
    // The root is the extension itself, found by the ordinary path finder.
    if (name == kRoot) return nb::none();
    const ModuleDef* def = find_module(name);
    if (!def) return nb::none();
    nb::object spec_cls = import("importlib.machinery").attr("ModuleSpec");
    nb::dict kw;
    kw["is_package"] = nb::bool_(def->is_package);
    // The loader is a.owner(), the finder class itself, whose static create_module and exec_module
    // then carry out the import.
    return spec_cls(fullname, a.owner(), **kw);
}

nb::object finder_create_module(Args&) { return nb::none(); }

nb::object finder_exec_module(Args& a) {
    nb::handle module = a[0];
    nb::object name = module.attr(VEMO_ID("__name__"));
    const ModuleDef* def = find_module(text_of(name));
    if (!def) raise(PyExc_ImportError, "vemo_core has no module " + text_of(name));
    def->exec(module);
    return nb::none();
}

// The marker attribute, rather than identity, finds an existing finder, so calling init_package
// again adds no second one.
bool finder_installed(nb::handle meta_path) {
    for (nb::handle entry : meta_path)
        if (nb::hasattr(entry, "_vemo_core_finder")) return true;
    return false;
}

void install_finder(nb::handle root) {
    nb::object meta_path = import("sys").attr("meta_path");
    if (finder_installed(meta_path)) return;
    nb::object finder =
        ClassBuilder("VemoCoreImporter", root)
            .doc("Serves the modules of vemo_core from the extension module.")
            .attr("_vemo_core_finder", nb::bool_(true))
            .static_method(FunctionBuilder("find_spec", finder_find_spec)
                               .param("fullname")
                               .param("path").def(nb::none())
                               .param("target").def(nb::none()))
            .static_method(FunctionBuilder("create_module", finder_create_module).param("spec"))
            .static_method(FunctionBuilder("exec_module", finder_exec_module).param("module"))
            .build();
    // Position 0 puts it ahead of the standard path finder.
    meta_path.attr("insert")(0, finder);
}

}  // namespace

ModuleRegistration::ModuleRegistration(const char* name, bool is_package, ExecFn exec) {
    table().push_back(ModuleDef{name, is_package, exec});
}

const ModuleDef* find_module(std::string_view name) {
    for (const ModuleDef& def : table())
        if (name == def.name) return &def;
    return nullptr;
}

void init_package(nb::handle root) {
    init_function_type();
    init_coroutine_type();
    root.attr("__path__") = nb::list();
    install_finder(root);
    const ModuleDef* def = find_module(kRoot);
    if (!def) raise(PyExc_ImportError, "vemo_core: root module missing from the table");
    def->exec(root);
}

}  // namespace vemo::rt
