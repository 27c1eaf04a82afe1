// vemo_core.exception: re-exports the domain exceptions hosts catch most.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m, "Exception modules.");
    // These five names are imported from vemo_core.exception.base and re-exported.
    // NotFoundException and UninitializedException are not re-exported here.
    for (const char* name : {"VemoException", "DatabaseConnectionException",
                             "InvalidClientException", "UnauthorizedException",
                             "UserAlreadyExistsException"})
        m.attr(name) = import_from("vemo_core.exception.base", name);
    // __all__ lists the same five names, in a different order from the imports.
    set_all(m, {"VemoException", "DatabaseConnectionException", "UnauthorizedException",
                "InvalidClientException", "UserAlreadyExistsException"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.exception", exec)
