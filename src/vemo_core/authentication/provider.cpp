// vemo_core.authentication.provider: one call that builds the authentication
// stack and publishes its services.
//
// Every class and function the wiring calls is an attribute of this module,
// looked up when init_auth_services runs, so a host that replaces one of them
// here changes what the call builds.
#include "runtime/runtime.h"

namespace {

using namespace vemo::rt;
using namespace nb::literals;

// What the module imports, in order: (module, name).
constexpr const char* kImports[][2] = {
    {"vemo_core.authentication.client.repository.sqlalchemy.repository",
     "SqlAlchemyClientRepository"},
    {"vemo_core.authentication.client.service.client_aware_service", "ClientAwareService"},
    {"vemo_core.authentication.client.service.create_client_service", "CreateClientService"},
    {"vemo_core.authentication.client.service.verify_client_service", "VerifyClientService"},
    {"vemo_core.authentication.config", "AuthenticationDbSettings"},
    {"vemo_core.authentication.database", "SQLAlchemySQLDataStore"},
    {"vemo_core.authentication.database", "initialize_authentication_db"},
    {"vemo_core.authentication.plugin.repository.sqlalchemy.repository",
     "SqlAlchemyThirdPartyIntegrationRepository"},
    {"vemo_core.authentication.plugin.service.third_party_integration_service",
     "ThirdPartyIntegrationService"},
    {"vemo_core.authentication.service", "set_services"},
    {"vemo_core.authentication.token.repository.sqlalchemy.repository",
     "SqlAlchemyTokenRepository"},
    {"vemo_core.authentication.token.service.create_token_service", "CreateTokenService"},
    {"vemo_core.authentication.token.service.revoke_token_service", "RevokeTokenService"},
    {"vemo_core.authentication.token.service.verify_token_service", "VerifyTokenService"},
    {"vemo_core.authentication.user.repository.sqlalchemy.repository", "SqlAlchemyUserRepository"},
    {"vemo_core.authentication.user.service.authentication_service", "AuthenticateUserService"},
    {"vemo_core.authentication.user.service.create_user_service", "CreateUserService"},
    {"vemo_core.authentication.user.service.get_user_service", "GetUserService"},
    {"vemo_core.cache.config", "CacheSettings"},
    {"vemo_core.cache.redis", "RedisCacheService"},
};

// init_auth_services(settings, cache_settings); the function's data is the
// module. Each step finishes before the next begins; nothing is caught, and
// the services are published last, so a failure publishes nothing.
nb::object init_auth_services(Args& a) {
    // The function's data is this module, so every class used below is read from its attributes at
    // call time.
    nb::handle module = a.data();
    nb::handle settings = a[0];
    nb::handle cache_settings = a[1];

    // The data store class receives the authentication URL by keyword.
    nb::object data_store_class = module.attr(VEMO_ID("SQLAlchemySQLDataStore"));
    nb::object data_store = data_store_class(
        "engine_or_url"_a = settings.attr(VEMO_ID("database_authentication_url")));
    // Runs against the store before any repository is built on it; if it fails, the call stops
    // before the cache or any service exists.
    module.attr(VEMO_ID("initialize_authentication_db"))(data_store);

    // All five Redis settings are read before the cache class is called, so a missing setting
    // raises before that constructor runs.
    nb::object cache_class = module.attr(VEMO_ID("RedisCacheService"));
    nb::object host = cache_settings.attr(VEMO_ID("redis_host"));
    nb::object port = cache_settings.attr(VEMO_ID("redis_port"));
    nb::object db = cache_settings.attr(VEMO_ID("redis_db"));
    nb::object password = cache_settings.attr(VEMO_ID("redis_password"));
    nb::object tls_enabled = cache_settings.attr(VEMO_ID("redis_tls_enabled"));
    nb::object cache_service = cache_class(
        "host"_a = host, "port"_a = port, "db"_a = db, "password"_a = password,
        "tls_enabled"_a = tls_enabled);

    // All four repositories share the one data store.
    nb::object client_repository = module.attr(VEMO_ID("SqlAlchemyClientRepository"))(data_store);
    nb::object user_repository = module.attr(VEMO_ID("SqlAlchemyUserRepository"))(data_store);
    nb::object third_party_repository =
        module.attr(VEMO_ID("SqlAlchemyThirdPartyIntegrationRepository"))(data_store);
    nb::object token_repository = module.attr(VEMO_ID("SqlAlchemyTokenRepository"))(data_store);

    // Services are built in dependency order: each constructor receives only objects already made
    // above it.
    nb::object create_client_service =
        module.attr(VEMO_ID("CreateClientService"))(client_repository);
    // This single instance is shared by the token services and the user services below.
    nb::object client_aware_service = module.attr(VEMO_ID("ClientAwareService"))(client_repository);
    // A second VerifyClientService beside the one ClientAwareService makes for itself.
    nb::object verify_client_service =
        module.attr(VEMO_ID("VerifyClientService"))(client_repository);
    // Built here so that GetUserService can receive it.
    nb::object third_party_integration_service =
        module.attr(VEMO_ID("ThirdPartyIntegrationService"))(third_party_repository);
    // The same instance is handed to VerifyTokenService and to AuthenticateUserService rather than
    // being built again.
    nb::object create_token_service =
        module.attr(VEMO_ID("CreateTokenService"))(cache_service, token_repository);
    // The arguments are positional, so their order matters: client service, cache, token creator,
    // then repository.
    nb::object verify_token_service = module.attr(VEMO_ID("VerifyTokenService"))(
        client_aware_service, cache_service, create_token_service, token_repository);
    nb::object revoke_token_service = module.attr(VEMO_ID("RevokeTokenService"))(
        client_aware_service, cache_service, token_repository);
    nb::object get_user_service = module.attr(VEMO_ID("GetUserService"))(
        user_repository, client_aware_service, third_party_integration_service);
    nb::object create_user_service =
        module.attr(VEMO_ID("CreateUserService"))(user_repository, client_aware_service);
    nb::object authenticate_user_service =
        module.attr(VEMO_ID("AuthenticateUserService"))(create_token_service, get_user_service);

    // The keys are the names under which the services are published; the cache service is
    // published alongside the services.
    nb::dict services;
    services[VEMO_ID("create_client_service")] = create_client_service;
    services[VEMO_ID("client_aware_service")] = client_aware_service;
    services[VEMO_ID("verify_client_service")] = verify_client_service;
    services[VEMO_ID("create_user_service")] = create_user_service;
    services[VEMO_ID("get_user_service")] = get_user_service;
    services[VEMO_ID("authenticate_user_service")] = authenticate_user_service;
    services[VEMO_ID("create_token_service")] = create_token_service;
    services[VEMO_ID("verify_token_service")] = verify_token_service;
    services[VEMO_ID("revoke_token_service")] = revoke_token_service;
    services[VEMO_ID("third_party_integration_service")] = third_party_integration_service;
    services[VEMO_ID("cache_service")] = cache_service;
    // Publishes everything in one call with the whole dictionary, after every constructor has
    // returned.
    module.attr(VEMO_ID("set_services"))(services);
    return nb::none();
}

void exec(nb::handle m) {
    set_doc(m,
            "Authentication Provider.\n\n"
            "This module provides factory functions for creating authentication services.");
    // Each name becomes an attribute of this module, in table order; any failing import stops the
    // module from loading. Two entries come from the same database module.
    for (const auto& entry : kImports) m.attr(entry[1]) = import_from(entry[0], entry[1]);

    // The annotations are read from the imported settings classes when the function is built, so
    // replacing those classes later does not change the signature.
    m.attr("init_auth_services") =
        FunctionBuilder("init_auth_services", init_auth_services)
            .doc("Initialize authentication services using the provided settings.\n\n"
                 "Builds the data store on the authentication database, brings its schema\n"
                 "up to date, builds the Redis cache service, the repositories and the\n"
                 "services, and publishes the services in vemo_core.authentication.service.\n\n"
                 "Args:\n"
                 "    settings: Authentication settings; its database_authentication_url is\n"
                 "        read.\n"
                 "    cache_settings: Redis settings; its redis_host, redis_port, redis_db,\n"
                 "        redis_password and redis_tls_enabled are read.\n\n"
                 "Returns:\n"
                 "    None")
            .module(m.attr("__name__"))
            .data(m)
            .param("settings").ann(m.attr("AuthenticationDbSettings"))
            .param("cache_settings").ann(m.attr("CacheSettings"))
            .build();
}

}  // namespace

VEMO_MODULE("vemo_core.authentication.provider", exec)
