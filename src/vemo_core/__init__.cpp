// vemo_core: the package root. It loads the plugin system and the
// configuration service and publishes their four classes under short names.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "VEMO Core Library Module.");
    // The order of these imports is the order in which the modules load.
    m.attr("PluginHandler") = import_from("vemo_core.plugin.handler", "PluginHandler");
    m.attr("PluginManager") = import_from("vemo_core.plugin.manager", "PluginManager");
    m.attr("Plugin") = import_from("vemo_core.plugin.plugin", "Plugin");
    m.attr("ConfigService") = import_from("vemo_core.services.config", "ConfigService");
    set_all(m, {"PluginManager", "PluginHandler", "Plugin", "ConfigService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core", exec)
