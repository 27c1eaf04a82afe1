// vemo_core.authentication.client.exception: an empty package; its exception
// is imported from vemo_core.authentication.client.exception.base.
#include "runtime/runtime.h"

namespace {

void exec(nb::handle) {}

}  // namespace

VEMO_PACKAGE("vemo_core.authentication.client.exception", exec)
