// vemo_core.authentication.token.service.revoke_token_service: ending an
// access token before its expiry (logout).
//
// First a revocation marker is written for the token, then the cache entry
// goes, the row is marked revoked, and the entry goes once more. The row is
// what holds: a verification that read the token before the mark and writes
// the entry back afterwards reads the row again and takes its write back. If
// it fails or dies before that, its entry stays; every verification that
// finds an entry reads the marker before it accepts it, so such an entry is
// harmless while the marker lives.
//
// How long the marker must live: such an entry is written with a time to live
// of at most one token lifetime, right after its writer read the row, which
// was before the mark; so it ends within a lifetime of the mark. The marker
// lives a lifetime plus a margin for clocks that disagree and for a writer
// slow between its read and its write, and is written again if the
// revocation itself took so long that the margin would not cover it.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/collaborators.h"
#include "vemo_core/authentication/token/service/token_state.h"

#include <chrono>

namespace {

using namespace vemo::rt;
using namespace vemo::authentication::token;
using namespace nb::literals;

// Seconds the marker outlives a token lifetime; the marker is written again
// when the revocation took more than half of them.
constexpr long long kMarkerMargin = 3600;

// Writes the marker with a time to live of one token lifetime plus the margin.
void write_marker(nb::handle cache, nb::handle marker, nb::handle settings) {
    nb::object lifetime =
        settings.attr(VEMO_ID("auth_access_token_expire_minutes")) * nb::int_(60);
    nb::object ttl = nb::int_(kMarkerMargin);
    if (lifetime > nb::int_(0)) ttl = checked(PyNumber_Long((lifetime + ttl).ptr()));
    cache.attr(VEMO_ID("set"))(marker, VEMO_ID("1"), "ttl"_a = ttl);
}

// revoke_token(self, api_key, access_token) -> True
nb::object revoke(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    Presented p = read_presented(module, self, a[1], a[2]);
    nb::object cache = self.attr(VEMO_ID("cache_service"));
    const IdTexts ids = id_texts(p.client_id, p.user_id, p.token_id);
    nb::object key = entry_key(cache, ids);
    // The marker's key is the one verification reads: built by the contract's rule.
    nb::object marker = marker_key(module.attr(VEMO_ID("CacheService")), ids);

    write_marker(cache, marker, p.settings);
    const auto marked_at = std::chrono::steady_clock::now();
    cache.attr(VEMO_ID("delete"))(key);
    self.attr(VEMO_ID("token_repository"))
        .attr(VEMO_ID("revoke_token"))(p.client_id, p.user_id, p.token_id);
    cache.attr(VEMO_ID("delete"))(key);
    if (std::chrono::steady_clock::now() - marked_at > std::chrono::seconds(kMarkerMargin / 2))
        write_marker(cache, marker, p.settings);
    return nb::bool_(true);
}

void exec(nb::handle m) {
    set_doc(m,
            "Revoke Token Service.\n\n"
            "Revokes an access token presented with a client's API key: a revocation marker\n"
            "is written, its cache entry deleted and its row marked revoked.");
    import_reading_collaborators(m);
    nb::object client_service = m.attr("ClientAwareService");
    nb::object repository = m.attr("BaseRepository");
    nb::object cache = m.attr("CacheService");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle bool_t = (PyObject*)&PyBool_Type;

    m.attr("RevokeTokenService") =
        ClassBuilder("RevokeTokenService", m)
            .doc("Revoke Token Service.")
            .method(vemo::authentication::collaborators_init(
                "Keep the collaborators.\n\n"
                "Args:\n"
                "    client_aware_service: Resolves the client from its API key.\n"
                "    cache_service: Deletes token cache entries.\n"
                "    token_repository: Marks token rows revoked.",
                {{"client_aware_service", client_service},
                 {"cache_service", cache},
                 {"token_repository", repository}}))
            .method(FunctionBuilder("revoke_token", revoke)
                        .doc("Revoke an access token.\n\n"
                             "Args:\n"
                             "    api_key: The calling client's API key.\n"
                             "    access_token: The access token (the bare JWT).\n\n"
                             "Returns:\n"
                             "    bool: True; every failure is an exception.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: If the API key does not name a client.\n"
                             "    InvalidTokenError: If the token lacks its sub or jti.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("access_token").ann(str_t)
                        .returns(bool_t))
            .build();

    set_all(m, {"RevokeTokenService"});
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.token.service.revoke_token_service", exec)
