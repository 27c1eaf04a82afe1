// vemo_core.authentication.client.repository.sqlalchemy: a package that holds only its docstring; its
// modules are imported by their full names.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "SQLAlchemy Module."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.client.repository.sqlalchemy", exec)
