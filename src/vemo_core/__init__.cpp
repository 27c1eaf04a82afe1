// vemo_core: the package root.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    vemo::rt::set_doc(m, "VEMO Core Library Module.");
}

}  // namespace

VEMO_PACKAGE("vemo_core", exec)
