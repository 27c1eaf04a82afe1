// vemo_core.authentication.token.service.verify_token_service: which user is
// calling, given the client's API key and an access token.
//
// The token's state (revocation flag, expiry) comes from its cache entry
// while that exists, else from its row, which then fills the entry again.
// Less than half a lifetime left renews the token by a full lifetime.
//
// Neither the entry nor the row is locked, so a verification may read the
// state just before a concurrent revocation and write it back after it. Two
// guards keep a revocation in force:
// - a verification that wrote the entry back (a refill or a renewal) reads
//   the row again after its write; a revoked or vanished row takes the entry
//   away and refuses the token. The row decides, so a cache that lost its data
//   in between cannot undo the revocation;
// - a verification that finds the entry reads the token's revocation marker
//   before it accepts the entry's state: a writer that failed or died before
//   its confirming read may have left a stale entry, and the marker makes it
//   harmless. Such an entry lives at most one token lifetime (a refill's time
//   to live is capped by it), so it ends before the marker does.
// The row update never clears a revocation and reports a revoked row as not
// updated, which refuses the token too.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/collaborators.h"
#include "vemo_core/authentication/token/service/token_state.h"

namespace {

using namespace vemo::rt;
using namespace vemo::authentication::token;
using namespace nb::literals;

[[noreturn]] void token_not_found(nb::handle module) {
    raise(module.attr(VEMO_ID("UnauthorizedException")), "Token not found.");
}

// The token's row from self.token_repository, or None when it is missing or revoked.
nb::object unrevoked_row(nb::handle self, nb::handle client_id, nb::handle user_id,
                         nb::handle token_id) {
    nb::object row = self.attr(VEMO_ID("token_repository"))
                         .attr(VEMO_ID("get_token"))(client_id, user_id, token_id);
    if (row.is_none() || truthy(row.attr(VEMO_ID("is_revoked")))) return nb::none();
    return row;
}

// Whether the token has been revoked, by its marker. A state that says "not
// revoked" and was read from the entry may be stale; with the marker present
// the entry under `key` is deleted.
bool marked_revoked(nb::handle module, nb::handle cache, nb::handle key, const IdTexts& ids) {
    nb::object marker = marker_key(module.attr(VEMO_ID("CacheService")), ids);
    if (!truthy(cache.attr(VEMO_ID("get"))(marker))) return false;
    cache.attr(VEMO_ID("delete"))(key);
    return true;
}

// After the entry under `key` was written from a state read earlier: whether
// the row still stands unrevoked. If it does not, a revocation ran meanwhile
// and the entry just written is stale, so it is deleted.
bool confirmed_by_row(nb::handle self, nb::handle cache, nb::handle key, nb::handle client_id,
                      nb::handle user_id, nb::handle token_id) {
    if (!unrevoked_row(self, client_id, user_id, token_id).is_none()) return true;
    cache.attr(VEMO_ID("delete"))(key);
    return false;
}

// The token lifetime L in seconds, as the token-issuing service gives it.
nb::object lifetime_of(nb::handle self) {
    return self.attr(VEMO_ID("create_token_service"))
        .attr(VEMO_ID("get_token_expiration"))()[nb::int_(1)];
}

// verify_token_and_get_user_id(self, api_key, access_token) -> UUID
nb::object verify(Args& a) {
    nb::handle self = a[0];
    nb::handle module = a.data();
    Presented p = read_presented(module, self, a[1], a[2]);
    nb::object token = self.attr(VEMO_ID("_get_token"))(p.client_id, p.user_id, p.token_id);
    if (token.is_none() || truthy(token.attr(VEMO_ID("is_revoked")))) token_not_found(module);

    nb::object expires_at = token.attr(VEMO_ID("expires_at"));
    if (!truthy(expires_at)) {
        // Only an entry without expiry gets here (rows without one are refused).
        nb::object exp = p.claims.attr(VEMO_ID("get"))(VEMO_ID("exp"));
        if (!truthy(exp))
            raise(module.attr(VEMO_ID("InvalidTokenError")),
                  "Invalid token data: missing expiration.");
        expires_at = checked(PyNumber_Long(exp.ptr()));
        token.attr(VEMO_ID("expires_at")) = expires_at;
    }

    nb::object now = now_seconds(module);
    if (expires_at < now) raise(module.attr(VEMO_ID("ExpiredTokenError")), "Token has expired");
    self.attr(VEMO_ID("_extend_token_if_needed"))(token, now);
    return module.attr(VEMO_ID("UUID"))(p.sub);
}

// _get_token(self, client_id, user_id, token_id) -> Token | None
nb::object get_token(Args& a) {
    nb::handle self = a[0];
    nb::handle client_id = a[1], user_id = a[2], token_id = a[3];
    nb::handle module = a.data();
    nb::object cache = self.attr(VEMO_ID("cache_service"));
    const IdTexts ids = id_texts(client_id, user_id, token_id);
    nb::object key = entry_key(module.attr(VEMO_ID("CacheService")), ids);

    nb::object cached = cache.attr(VEMO_ID("get"))(key);
    if (truthy(cached)) {
        // While the entry lives it decides; the row is not read.
        nb::object state = module.attr(VEMO_ID("json")).attr(VEMO_ID("loads"))(cached);
        // is_revoked is read first, by subscription, so an entry that is no
        // JSON object fails as that read does (argument order is unspecified).
        nb::object is_revoked = state[VEMO_ID("is_revoked")];
        nb::object expires_at = state.attr(VEMO_ID("get"))(VEMO_ID("expires_at"));
        nb::object token = module.attr(VEMO_ID("Token"))(
            "id"_a = token_id, "user_id"_a = user_id, "client_id"_a = client_id,
            "is_revoked"_a = is_revoked, "expires_at"_a = expires_at);
        if (!truthy(token.attr(VEMO_ID("is_revoked"))) &&
            marked_revoked(module, cache, key, ids))
            return nb::none();
        return token;
    }

    nb::object row = unrevoked_row(self, client_id, user_id, token_id);
    if (row.is_none()) return row;
    nb::object expires_at = row.attr(VEMO_ID("expires_at"));
    if (!truthy(expires_at)) return nb::none();

    // The entry lives until the token expires, but never longer than a
    // lifetime: a row may carry a later expiry (issued under a longer
    // lifetime), and a stale entry must end before the revocation marker.
    nb::object ttl = expires_at - now_seconds(module);
    nb::object lifetime = lifetime_of(self);
    if (lifetime < ttl) ttl = lifetime;
    // A token expiring this very second is still valid but cannot be given a
    // time to live: its renewal, which follows, writes the entry.
    if (ttl > nb::int_(0)) {
        cache.attr(VEMO_ID("set"))(
            key, entry_value(module, row.attr(VEMO_ID("is_revoked")), expires_at), "ttl"_a = ttl);
        // The row was read before the write, perhaps before a revocation.
        if (!confirmed_by_row(self, cache, key, client_id, user_id, token_id)) return nb::none();
    }
    return row;
}

// _extend_token_if_needed(self, token_data, current_timestamp)
nb::object extend_token_if_needed(Args& a) {
    nb::handle self = a[0];
    nb::handle token = a[1];
    nb::handle now = a[2];
    nb::handle module = a.data();

    nb::object lifetime = lifetime_of(self);
    nb::object remaining = token.attr(VEMO_ID("expires_at")) - now;
    if (!(remaining < lifetime * nb::float_(0.5))) return nb::none();

    token.attr(VEMO_ID("expires_at")) = now + lifetime;
    nb::object client_id = token.attr(VEMO_ID("client_id"));
    nb::object user_id = token.attr(VEMO_ID("user_id"));
    nb::object token_id = token.attr(VEMO_ID("id"));
    nb::object key = entry_key(module.attr(VEMO_ID("CacheService")), client_id, user_id, token_id);
    nb::object cache = self.attr(VEMO_ID("cache_service"));
    // Not updated means the row is revoked (or gone): the entry that let this
    // call through is stale, and goes.
    if (!truthy(self.attr(VEMO_ID("token_repository")).attr(VEMO_ID("update_token"))(token))) {
        cache.attr(VEMO_ID("delete"))(key);
        token_not_found(module);
    }
    cache.attr(VEMO_ID("set"))(key,
                               entry_value(module, token.attr(VEMO_ID("is_revoked")),
                                           token.attr(VEMO_ID("expires_at"))),
                               "ttl"_a = lifetime);
    // A revocation between the update and the write leaves the entry stale.
    if (!confirmed_by_row(self, cache, key, client_id, user_id, token_id)) token_not_found(module);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "Verify Token Service.\n\n"
            "Verifies an access token presented with a client's API key and returns the\n"
            "token's user id, renewing the token when less than half its lifetime is left.");
    import_reading_collaborators(m);
    m.attr("json") = import("json");
    m.attr("datetime") = import_from("datetime", "datetime");
    m.attr("ExpiredTokenError") = import_from("joserfc.errors", "ExpiredTokenError");
    nb::object token = import_from("vemo_core.authentication.token.repository.models", "Token");
    m.attr("Token") = token;
    nb::object create_service = import_from(
        "vemo_core.authentication.token.service.create_token_service", "CreateTokenService");
    m.attr("CreateTokenService") = create_service;
    m.attr("UnauthorizedException") = import_from("vemo_core.exception", "UnauthorizedException");
    nb::object uuid = m.attr("UUID");
    nb::object client_service = m.attr("ClientAwareService");
    nb::object repository = m.attr("BaseRepository");
    nb::object cache = m.attr("CacheService");

    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;

    m.attr("VerifyTokenService") =
        ClassBuilder("VerifyTokenService", m)
            .doc("Verify Token Service.")
            .method(vemo::authentication::collaborators_init(
                "Keep the collaborators.\n\n"
                "Args:\n"
                "    client_aware_service: Resolves the client from its API key.\n"
                "    cache_service: Reads and writes token cache entries.\n"
                "    create_token_service: Gives the token lifetime.\n"
                "    token_repository: Reads and updates token rows.",
                {{"client_aware_service", client_service},
                 {"cache_service", cache},
                 {"create_token_service", create_service},
                 {"token_repository", repository}}))
            .method(FunctionBuilder("verify_token_and_get_user_id", verify)
                        .doc("Verify an access token and return its user's id.\n\n"
                             "Args:\n"
                             "    api_key: The calling client's API key.\n"
                             "    access_token: The access token (the bare JWT).\n\n"
                             "Returns:\n"
                             "    UUID: The id of the token's user.\n\n"
                             "Raises:\n"
                             "    InvalidClientException: If the API key does not name a client.\n"
                             "    InvalidTokenError: If the token lacks its sub, jti or an expiry.\n"
                             "    ExpiredTokenError: If the token has expired.\n"
                             "    UnauthorizedException: If the token is unknown or revoked.")
                        .data(m)
                        .param("self")
                        .param("api_key").ann(str_t)
                        .param("access_token").ann(str_t)
                        .returns(uuid))
            .method(FunctionBuilder("_get_token", get_token)
                        .doc("The token's state from its cache entry, else from its row.\n\n"
                             "Args:\n"
                             "    client_id: Id of the client.\n"
                             "    user_id: Id of the user.\n"
                             "    token_id: Id of the token.\n\n"
                             "Returns:\n"
                             "    Token | None: None when the token is not stored, revoked or has\n"
                             "    no expiry, or a revocation of it has begun.")
                        .data(m)
                        .param("self")
                        .param("client_id").ann(uuid)
                        .param("user_id").ann(uuid)
                        .param("token_id").ann(uuid)
                        .returns(optional(token)))
            .method(FunctionBuilder("_extend_token_if_needed", extend_token_if_needed)
                        .doc("Renew the token by a full lifetime when less than half is left.\n\n"
                             "Args:\n"
                             "    token_data: The token's state; its expires_at is moved.\n"
                             "    current_timestamp: Now, in UNIX seconds.\n\n"
                             "Raises:\n"
                             "    UnauthorizedException: If the token was revoked meanwhile.")
                        .data(m)
                        .param("self")
                        .param("token_data").ann(token)
                        .param("current_timestamp").ann(int_t)
                        .returns(nb::none()))
            .build();

    set_all(m, {"VerifyTokenService"});
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.token.service.verify_token_service", exec)
