// The constructor of the authentication services that hold nothing but the
// collaborators they are given.
#pragma once

#include "runtime/runtime.h"

#include <initializer_list>
#include <utility>

namespace vemo::authentication {

// __init__(self, name: annotation, ...) that keeps each argument on the
// instance under its parameter name, in the order of the parameters:
//
//     def __init__(self, cache_service: CacheService, token_repository: BaseRepository):
//         self.cache_service = cache_service
//         self.token_repository = token_repository
rt::FunctionBuilder collaborators_init(
    const char* doc, std::initializer_list<std::pair<const char*, nb::handle>> params);

}  // namespace vemo::authentication
