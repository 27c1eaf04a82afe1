// vemo_core.authentication.token.service.create_token_service: issuing access
// tokens.
//
// The signed token carries the user's identity only (sub, client_id,
// identifier, jti) and never expires by itself: its expiry and revocation
// live in its row and its cache entry, written here row first.
#include "runtime/runtime.h"
#include "vemo_core/authentication/common/collaborators.h"
#include "vemo_core/authentication/token/service/token_state.h"

namespace {

using namespace vemo::rt;
using namespace vemo::authentication::token;
using namespace nb::literals;

// Python str() of the value; a failed conversion raises the pending Python error through checked.
nb::object text(nb::handle value) { return checked(PyObject_Str(value.ptr())); }

// create_token(self, user) -> TokenComplete; the function's data is the module.
nb::object create_token(Args& a) {
    nb::handle self = a[0];
    nb::handle user = a[1];
    nb::handle module = a.data();

    // uuid4 is looked up on the module at call time, so a replacement set there supplies the id;
    // the same id becomes the jti claim, the row's id and the result's id.
    nb::object token_id = module.attr(VEMO_ID("uuid4"))();
    nb::object user_id = user.attr(VEMO_ID("id"));
    nb::object client_id = user.attr(VEMO_ID("client_id"));
    nb::dict claims;
    // sub, client_id and jti are stored as text; identifier goes in as the user object holds it.
    claims[VEMO_ID("sub")] = text(user_id);
    claims[VEMO_ID("client_id")] = text(client_id);
    claims[VEMO_ID("identifier")] = user.attr(VEMO_ID("identifier"));
    claims[VEMO_ID("jti")] = text(token_id);

    // These calls go through self, so a subclass overriding get_token_expiration or
    // _create_access_token changes the token issued here; only element 0, the expiry date-time, is
    // used.
    nb::object expiry = self.attr(VEMO_ID("get_token_expiration"))()[nb::int_(0)];
    nb::object access_token = self.attr(VEMO_ID("_create_access_token"))(claims);
    // The row keeps whole UNIX seconds because int() truncates the timestamp: an expiry at
    // 1767225600.9 is stored as 1767225600, while the result below still carries the full
    // date-time.
    nb::object expires_at = checked(PyNumber_Long(expiry.attr(VEMO_ID("timestamp"))().ptr()));

    nb::object token = module.attr(VEMO_ID("Token"))(
        "id"_a = token_id, "user_id"_a = user_id, "client_id"_a = client_id,
        "is_revoked"_a = false, "expires_at"_a = expires_at);
    // The row and cache entry are written before the result is built; if _store_token raises, no
    // TokenComplete is returned.
    self.attr(VEMO_ID("_store_token"))(token);

    return module.attr(VEMO_ID("TokenComplete"))(
        "id"_a = token_id, "token"_a = access_token, "token_type"_a = "Bearer",
        "expires_at"_a = expiry, "is_revoked"_a = false, "user_id"_a = user_id,
        "client_id"_a = client_id);
}

// get_token_expiration(self) -> (expiry date-time, lifetime in seconds)
nb::object get_token_expiration(Args& a) {
    // Settings are constructed on every call, so a changed configuration applies to the next
    // token; with 30 minutes configured, lifetime is 30 * 60 = 1800 seconds.
    nb::handle module = a.data();
    nb::object settings = module.attr(VEMO_ID("AuthenticationDbSettings"))();
    nb::object lifetime = settings.attr(VEMO_ID("auth_access_token_expire_minutes")) * nb::int_(60);
    // Added on the local wall clock, before any conversion to UNIX seconds.
    nb::object expiry = module.attr(VEMO_ID("datetime")).attr(VEMO_ID("now"))() +
                        module.attr(VEMO_ID("timedelta"))("seconds"_a = lifetime);
    // Element 1 is the lifetime in seconds, the value create_token ignores but the verification
    // service reads.
    return nb::make_tuple(expiry, lifetime);
}

// _create_access_token(self, data) -> str: signs a copy of the claims.
nb::object create_access_token(Args& a) {
    nb::handle module = a.data();
    // a[1] is the claims mapping; only a copy reaches the encoder, so the caller's dict is not
    // handed over.
    nb::object to_encode = a[1].attr(VEMO_ID("copy"))();
    nb::object settings = module.attr(VEMO_ID("AuthenticationDbSettings"))();
    // The secret is imported as a symmetric oct key on every call, and the header names only the
    // configured algorithm.
    nb::object key = module.attr(VEMO_ID("OctKey"))
                         .attr(VEMO_ID("import_key"))(settings.attr(VEMO_ID("auth_secret_key")));
    nb::dict header;
    header[VEMO_ID("alg")] = settings.attr(VEMO_ID("auth_algorithm"));
    return module.attr(VEMO_ID("jwt")).attr(VEMO_ID("encode"))(header, to_encode, key);
}

// _store_token(self, token): the row, then the cache entry expiring with it.
nb::object store_token(Args& a) {
    nb::handle self = a[0];
    nb::handle token = a[1];
    nb::handle module = a.data();
    // The row is written first: if the repository raises, no cache entry exists for a token
    // without a row.
    self.attr(VEMO_ID("token_repository")).attr(VEMO_ID("create_token"))(token);

    // The key is built through the CacheService class from the text forms of the three ids, the
    // same rule the other services use for this entry.
    nb::object key = entry_key(module.attr(VEMO_ID("CacheService")), token.attr(VEMO_ID("client_id")),
                               token.attr(VEMO_ID("user_id")), token.attr(VEMO_ID("id")));
    nb::object expires_at = token.attr(VEMO_ID("expires_at"));
    nb::object value = entry_value(module, token.attr(VEMO_ID("is_revoked")), expires_at);
    // The time to live runs to the stored expiry: with expires_at 1767227400 and now 1767225600,
    // ttl is 1800 seconds, both whole seconds from the local clock.
    nb::object ttl = expires_at - now_seconds(module);
    self.attr(VEMO_ID("cache_service")).attr(VEMO_ID("set"))(key, value, "ttl"_a = ttl);
    return nb::none();
}

// Every collaborator the functions reach through a.data() is installed here as a module attribute,
// so one can be swapped by assigning on the module.
void exec(nb::handle m) {
    set_doc(m,
            "Create Token Service.\n\n"
            "Issues signed access tokens and records each one as a row and a cache entry.");
    // json is not called here directly; entry_value reads it from the module to serialise the
    // cache entry.
    m.attr("json") = import("json");
    nb::object datetime = import_from("datetime", "datetime");
    m.attr("datetime") = datetime;
    m.attr("timedelta") = import_from("datetime", "timedelta");
    m.attr("uuid4") = import_from("uuid", "uuid4");
    m.attr("jwt") = import_from("joserfc", "jwt");
    m.attr("OctKey") = import_from("joserfc.jwk", "OctKey");
    m.attr("AuthenticationDbSettings") =
        import_from("vemo_core.authentication.config", "AuthenticationDbSettings");
    nb::object repository = import_from(
        "vemo_core.authentication.token.repository.base_repository", "BaseRepository");
    m.attr("BaseRepository") = repository;
    nb::object token_complete =
        import_from("vemo_core.authentication.token.repository.models", "TokenComplete");
    m.attr("Token") = import_from("vemo_core.authentication.token.repository.models", "Token");
    m.attr("TokenComplete") = token_complete;
    nb::object user = import_from("vemo_core.authentication.user.repository.models", "User");
    m.attr("User") = user;
    nb::object cache = import_from("vemo_core.cache.interface", "CacheService");
    m.attr("CacheService") = cache;

    // Builtin type objects used only as parameter and return annotations.
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle int_t = (PyObject*)&PyLong_Type;
    nb::handle dict_t = (PyObject*)&PyDict_Type;
    nb::handle tuple_t = (PyObject*)&PyTuple_Type;

    // The generated constructor takes cache_service and token_repository, the attributes
    // _store_token reads from self; .data(m) is what makes a.data() return this module.
    m.attr("CreateTokenService") =
        ClassBuilder("CreateTokenService", m)
            .doc("Create Token Service.")
            .method(vemo::authentication::collaborators_init(
                "Keep the collaborators.\n\n"
                "Args:\n"
                "    cache_service: Where token cache entries are written.\n"
                "    token_repository: Where token rows are written.",
                {{"cache_service", cache},
                 {"token_repository", repository}}))
            .method(FunctionBuilder("create_token", create_token)
                        .doc("Issue an access token to a user.\n\n"
                             "Args:\n"
                             "    user: The authenticated user (its id, client_id and "
                             "identifier are read).\n\n"
                             "Returns:\n"
                             "    TokenComplete: The signed token, its type \"Bearer\", its id and "
                             "expiry.")
                        .data(m)
                        .param("self")
                        .param("user").ann(user)
                        .returns(token_complete))
            .method(FunctionBuilder("get_token_expiration", get_token_expiration)
                        .doc("The expiry and lifetime of a token issued now.\n\n"
                             "Returns:\n"
                             "    tuple[datetime, int]: The local expiry date-time and the lifetime "
                             "in seconds.")
                        .data(m)
                        .param("self")
                        .returns(tuple_t[nb::make_tuple(datetime, int_t)]))
            .method(FunctionBuilder("_create_access_token", create_access_token)
                        .doc("Sign a copy of the claims with the configured key and algorithm.\n\n"
                             "Args:\n"
                             "    data: The claims.\n\n"
                             "Returns:\n"
                             "    str: The JWT in compact form.")
                        .data(m)
                        .param("self")
                        .param("data").ann(dict_t)
                        .returns(str_t))
            .method(FunctionBuilder("_store_token", store_token)
                        .doc("Write the token's row, then its cache entry.\n\n"
                             "Args:\n"
                             "    token: The token to record.")
                        .data(m)
                        .param("self")
                        .param("token").ann(m.attr("Token"))
                        .returns(nb::none()))
            .build();

    // Only the service class is exported; the imported names stay reachable as module attributes.
    set_all(m, {"CreateTokenService"});
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.token.service.create_token_service", exec)
