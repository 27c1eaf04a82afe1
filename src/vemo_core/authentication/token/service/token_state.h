// What the three token services share: the current UNIX second, the token
// cache entry (key and value text), and reading a presented access token
// (client from the API key, signature, the `sub` and `jti` claims).
//
// Every collaborator is an attribute of the calling service's module, looked
// up at call time, so hosts and tests can replace it there.
#pragma once

#include "runtime/runtime.h"

namespace vemo::authentication::token {

namespace nb = ::nanobind;
using vemo::rt::truthy;

inline nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// The local wall-clock time as UNIX seconds, the fraction dropped.
inline nb::object now_seconds(nb::handle module) {
    nb::object now = module.attr(VEMO_ID("datetime")).attr(VEMO_ID("now"))();
    return checked(PyNumber_Long(now.attr(VEMO_ID("timestamp"))().ptr()));
}

// The text forms of a token's three ids, taken once for every key built from them.
struct IdTexts {
    nb::object client, user, token;
};

inline IdTexts id_texts(nb::handle client_id, nb::handle user_id, nb::handle token_id) {
    return {checked(PyObject_Str(client_id.ptr())), checked(PyObject_Str(user_id.ptr())),
            checked(PyObject_Str(token_id.ptr()))};
}

// "<namespace>::<client id>::<user id>::<token id>", through
// CacheService.build_key on `owner` (the contract class, or a cache service
// instance).
inline nb::object ids_key(nb::handle owner, nb::handle ns, const IdTexts& ids) {
    return owner.attr(VEMO_ID("build_key"))(ns, ids.client, ids.user, ids.token);
}

// The token's cache entry: "token::<client id>::<user id>::<token id>".
inline nb::object entry_key(nb::handle owner, const IdTexts& ids) {
    return ids_key(owner, VEMO_ID("token"), ids);
}

inline nb::object entry_key(nb::handle owner, nb::handle client_id, nb::handle user_id,
                            nb::handle token_id) {
    return entry_key(owner, id_texts(client_id, user_id, token_id));
}

// The token's revocation marker: "token_revoked::<client id>::<user id>::<token id>".
// A revocation writes it before it touches the entry or the row; a
// verification reads it before it accepts a state that it read from the entry.
// A verification racing the revocation may write the entry back from a state
// read before the revocation, and may fail or die before its confirming row
// read takes that back; the marker makes such an entry harmless.
inline nb::object marker_key(nb::handle owner, const IdTexts& ids) {
    return ids_key(owner, VEMO_ID("token_revoked"), ids);
}

// The entry's value: '{"is_revoked": false, "expires_at": 1767225600}'.
inline nb::object entry_value(nb::handle module, nb::handle is_revoked, nb::handle expires_at) {
    nb::dict state;
    state[VEMO_ID("is_revoked")] = is_revoked;
    state[VEMO_ID("expires_at")] = expires_at;
    return module.attr(VEMO_ID("json")).attr(VEMO_ID("dumps"))(state);
}

// Sets the module attributes that read_presented looks up (and that the
// services' signatures name): UUID, jwt, InvalidTokenError, OctKey,
// ClientAwareService, AuthenticationDbSettings, the token BaseRepository,
// CacheService and InvalidClientException.
inline void import_reading_collaborators(nb::handle m) {
    using vemo::rt::import_from;
    m.attr("UUID") = import_from("uuid", "UUID");
    m.attr("jwt") = import_from("joserfc", "jwt");
    m.attr("InvalidTokenError") = import_from("joserfc.errors", "InvalidTokenError");
    m.attr("OctKey") = import_from("joserfc.jwk", "OctKey");
    m.attr("ClientAwareService") =
        import_from("vemo_core.authentication.client.service", "ClientAwareService");
    m.attr("AuthenticationDbSettings") =
        import_from("vemo_core.authentication.config", "AuthenticationDbSettings");
    m.attr("BaseRepository") = import_from(
        "vemo_core.authentication.token.repository.base_repository", "BaseRepository");
    m.attr("CacheService") = import_from("vemo_core.cache.interface", "CacheService");
    m.attr("InvalidClientException") =
        import_from("vemo_core.exception", "InvalidClientException");
}

// A presented access token, read as far as verification and revocation agree.
struct Presented {
    nb::object settings;  // the process-wide AuthenticationDbSettings
    nb::object client_id;
    nb::object claims;
    nb::object sub;
    nb::object jti;
    nb::object user_id;   // UUID(sub)
    nb::object token_id;  // UUID(jti)
};

// Resolves the client of `api_key` through `service.client_aware_service`,
// checks the access token's signature with the settings' key and takes its
// `sub` and `jti` claims, both required, and parses them as UUIDs: the cache
// key is built from the parsed ids, so another spelling of the same UUIDs in
// a validly signed token still names the same entry.
inline Presented read_presented(nb::handle module, nb::handle service, nb::handle api_key,
                                nb::handle access_token) {
    Presented p;
    p.client_id = service.attr(VEMO_ID("client_aware_service"))
                      .attr(VEMO_ID("get_client_id_by_api_key"))(api_key);
    if (!truthy(p.client_id))
        vemo::rt::raise(module.attr(VEMO_ID("InvalidClientException")), "Client not found.");

    p.settings = module.attr(VEMO_ID("AuthenticationDbSettings"))();
    nb::object key = module.attr(VEMO_ID("OctKey"))
                         .attr(VEMO_ID("import_key"))(p.settings.attr(VEMO_ID("auth_secret_key")));
    p.claims = module.attr(VEMO_ID("jwt"))
                   .attr(VEMO_ID("decode"))(access_token, key)
                   .attr(VEMO_ID("claims"));
    nb::object get = p.claims.attr(VEMO_ID("get"));
    p.sub = get(VEMO_ID("sub"));
    p.jti = get(VEMO_ID("jti"));
    if (!truthy(p.sub) || !truthy(p.jti))
        vemo::rt::raise(module.attr(VEMO_ID("InvalidTokenError")), "Invalid token claims.");
    nb::object uuid = module.attr(VEMO_ID("UUID"));
    p.user_id = uuid(p.sub);
    p.token_id = uuid(p.jti);
    return p;
}

}  // namespace vemo::authentication::token
