// How a registered service key is matched against an annotation by class:
// shared by the registry's injection and the manager's check of what a
// plugin's annotations can be served with. Defined in registry.cpp.
#pragma once

#include "runtime/runtime.h"

namespace vemo::plugin {

// isinstance(obj, type); errors propagate.
bool is_class(nb::handle obj);

// get_origin(obj) when that is truthy, else obj itself.
nb::object origin_or_self(nb::handle get_origin, nb::handle obj);

// Whether the key's class (its origin, or itself) is a class that subclasses
// `target`. A TypeError from those tests (issubclass refuses a target that is
// not a class, such as Union) means "does not serve"; other errors propagate.
bool key_serves(nb::handle get_origin, nb::handle key, nb::handle target);

}  // namespace vemo::plugin
