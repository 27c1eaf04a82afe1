// vemo_core.authentication.token.service.revoke_token_service: ending an
// access token before its expiry (logout).
//
// The cache entry goes first, then the row is marked revoked, then the entry
// is deleted once more: a verification that read the token before the mark
// may have written the entry back in between.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/collaborators.h"
#include "vemo_core/authentication/token/service/token_state.h"

namespace {

using namespace vemo::rt;
using namespace vemo::authentication::token;

// revoke_token(self, api_key, access_token) -> True
nb::object revoke(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    Presented p = read_presented(module, self, a[1], a[2]);
    nb::object cache = self.attr(VEMO_ID("cache_service"));
    nb::object key = entry_key(cache, p.client_id, p.user_id, p.token_id);
    cache.attr(VEMO_ID("delete"))(key);
    self.attr(VEMO_ID("token_repository"))
        .attr(VEMO_ID("revoke_token"))(p.client_id, p.user_id, p.token_id);
    cache.attr(VEMO_ID("delete"))(key);
    return nb::bool_(true);
}

void exec(nb::handle m) {
    set_doc(m,
            "Revoke Token Service.\n\n"
            "Revokes an access token presented with a client's API key: its cache entry is\n"
            "deleted and its row marked revoked.");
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
