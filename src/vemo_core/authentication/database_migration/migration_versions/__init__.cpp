// vemo_core.authentication.database_migration.migration_versions: holds the
// six migration modules, each imported by its full name.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle) {}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.database_migration.migration_versions", exec)
