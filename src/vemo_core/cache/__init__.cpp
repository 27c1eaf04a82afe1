// vemo_core.cache: the cache contract and its Redis implementation.
#include "runtime/runtime.h"

namespace {

// exec re-exports the contract and its Redis implementation at package level. The settings class
// is deliberately not re-exported, so callers import it from vemo_core.cache.config.
void exec(nb::handle m) {
    using namespace vemo::rt;
    set_doc(m,
            "Caching Service Modules.\n\n"
            "The cache contract and its Redis implementation. The settings class lives\n"
            "in vemo_core.cache.config.");
    m.attr("CacheService") = import_from("vemo_core.cache.interface", "CacheService");
    m.attr("RedisCacheService") = import_from("vemo_core.cache.redis", "RedisCacheService");
    // Only these two classes are listed as the package's public names.
    set_all(m, {"CacheService", "RedisCacheService"});
}

}  // namespace

VEMO_PACKAGE("vemo_core.cache", exec)
