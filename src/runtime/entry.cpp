// The extension module's entry point. It follows nanobind's module
// initialisation but lets an error from the package root reach the importer
// unchanged (nanobind would wrap it in a generic ImportError).
#include "runtime/errors.h"
#include "runtime/module.h"

namespace {

int vemo_core_exec(PyObject* m) {
    nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nanobind::detail::internals) return -1;
    try {
        vemo::rt::init_package(m);
        return 0;
    } catch (...) {
        vemo::rt::translate_current_exception();
        return -1;
    }
}

PyObject* vemo_core_def = nullptr;

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit_vemo_core(void) {
    nanobind::detail::init_singletons();
    if (!nanobind::detail::nb_backend_init("vemo_core")) return nullptr;
    if (!vemo_core_def)
        vemo_core_def = NB_CALL(module_new)("vemo_core", nullptr, (void*)vemo_core_exec,
                                            NB_ABI_MINOR_TAG);
    return vemo_core_def;
}
