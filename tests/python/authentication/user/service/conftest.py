"""Fixtures of the user service tests: the services wired by hand on real servers."""

from __future__ import annotations

from types import SimpleNamespace

import pytest

from vemo_core.authentication.config import AuthenticationDbSettings

SIGNING_KEY = "user-services-signing-key-0123456789abcdef"


@pytest.fixture
def auth_settings(monkeypatch, auth_database_url):
    """A fresh process-wide settings instance for the test database, forgotten afterwards."""
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", auth_database_url)
    monkeypatch.setenv("AUTH_SECRET_KEY", SIGNING_KEY)
    monkeypatch.delenv("AUTH_ALGORITHM", raising=False)
    monkeypatch.delenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", raising=False)
    return AuthenticationDbSettings()


@pytest.fixture
def stack(data_store, redis_db, encryption_env, auth_settings):
    """Repositories and services on one data store and one cache, as the provider wires them."""
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository,
    )
    from vemo_core.authentication.client.service.client_aware_service import ClientAwareService
    from vemo_core.authentication.client.service.create_client_service import CreateClientService
    from vemo_core.authentication.plugin.repository.sqlalchemy.repository import (
        SqlAlchemyThirdPartyIntegrationRepository,
    )
    from vemo_core.authentication.plugin.service.third_party_integration_service import (
        ThirdPartyIntegrationService,
    )
    from vemo_core.authentication.token.repository.sqlalchemy.repository import (
        SqlAlchemyTokenRepository,
    )
    from vemo_core.authentication.token.service.create_token_service import CreateTokenService
    from vemo_core.authentication.token.service.verify_token_service import VerifyTokenService
    from vemo_core.authentication.user.repository.sqlalchemy.repository import (
        SqlAlchemyUserRepository,
    )
    from vemo_core.authentication.user.service import (
        AuthenticateUserService,
        CreateUserService,
        GetUserService,
    )
    from vemo_core.cache.redis import RedisCacheService

    cache = RedisCacheService(host=redis_db.host, port=redis_db.port, db=redis_db.db)
    client_repository = SqlAlchemyClientRepository(data_store)
    user_repository = SqlAlchemyUserRepository(data_store)
    integration_repository = SqlAlchemyThirdPartyIntegrationRepository(data_store)
    token_repository = SqlAlchemyTokenRepository(data_store)
    client_aware = ClientAwareService(client_repository)
    integrations = ThirdPartyIntegrationService(integration_repository)
    create_token = CreateTokenService(cache, token_repository)
    get_user = GetUserService(user_repository, client_aware, integrations)
    services = SimpleNamespace(
        cache=cache,
        user_repository=user_repository,
        create_client=CreateClientService(client_repository),
        client_aware=client_aware,
        integrations=integrations,
        create_token=create_token,
        verify_token=VerifyTokenService(client_aware, cache, create_token, token_repository),
        get_user=get_user,
        create_user=CreateUserService(user_repository, client_aware),
        authenticate=AuthenticateUserService(create_token, get_user),
    )
    yield services
    cache.client.close()


@pytest.fixture
def api_key(stack) -> str:
    return stack.create_client.create_client("acme").api_key


@pytest.fixture
def other_api_key(stack) -> str:
    return stack.create_client.create_client("globex").api_key
