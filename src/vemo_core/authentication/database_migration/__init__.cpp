// vemo_core.authentication.database_migration: the package of the schema
// migrations; it exports nothing.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle m) { vemo::rt::set_doc(m, "database migration."); }

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.database_migration", exec)
