// vemo_core.plugin: holds the plugin modules and publishes nothing itself.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "Plugin Modules."); }

}  // namespace

VEMO_PACKAGE("vemo_core.plugin", exec)
