// vemo_core.services: the services hosts and plugins reach by import.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "Services module for VEMO Core.");
    m.attr("ConfigService") = import_from("vemo_core.services.config", "ConfigService");
    set_all(m, {"ConfigService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.services", exec)
