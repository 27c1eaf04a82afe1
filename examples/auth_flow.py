"""The authentication flow, as a host application runs it.

`show(database_url, redis_address)` starts authentication with one call,
`init_auth_services`, on the given PostgreSQL database and Redis server, and then walks the
road of one request through the published services: a client is created, the client
creates a user, the user logs in with its user key, the access token is verified, revoked,
and no longer verifies.

Keys, user keys and tokens are secrets: the example prints ids and outcomes, never them.
"""

from __future__ import annotations

import base64
import os
import uuid


def show(database_url: str, redis_address: tuple[str, int]) -> None:
    print("\n-- authentication: init_auth_services and the road of one request --")
    # A real deployment keeps these in its secret store; the example makes its own.
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())
    os.environ.setdefault("AUTH_SECRET_KEY", base64.urlsafe_b64encode(os.urandom(32)).decode())

    from vemo_core.authentication import AuthenticationDbSettings, init_auth_services
    from vemo_core.authentication import service
    from vemo_core.cache.config import CacheSettings
    from vemo_core.exception import UnauthorizedException

    # Both settings objects are process-wide: the first construction fixes them.
    host, port = redis_address
    settings = AuthenticationDbSettings(database_authentication_url=database_url)
    cache_settings = CacheSettings(redis_host=host, redis_port=port)
    init_auth_services(settings, cache_settings)
    print("services published:", service._initialized)

    # Client names and user identifiers are unique in the store: a run of its own.
    run = uuid.uuid4().hex[:8]
    client = service.create_client_service.create_client(f"example-shop-{run}")
    api_key = client.api_key  # handed to the client once; never log it
    print(f"client created: id={client.id} name={client.name}")

    identifier = f"ana-{run}@example.com"
    user = service.create_user_service.create_user(api_key, identifier)
    user_key = user.secret  # the full user key, returned only this once
    print(f"user created: id={user.id} identifier={user.identifier} active={user.is_active}")
    stored = service.get_user_service.get_user(api_key, user.id)
    print("stored secret is an Argon2 hash:", stored.secret.startswith("$argon2id$"))

    token = service.authenticate_user_service.authenticate_user(api_key, identifier, user_key)
    print(f"logged in: token id={token.id} type={token.token_type} "
          f"expires_at={token.expires_at:%Y-%m-%d %H:%M}")

    user_id = service.verify_token_service.verify_token_and_get_user_id(api_key, token.token)
    print("token verified, user id matches:", user_id == user.id)

    complete = service.get_user_service.get_user_complete(api_key, user.id)
    print(f"user with integrations: {complete.identifier}, {len(complete.integrations)} integrations")

    print("token revoked:", service.revoke_token_service.revoke_token(api_key, token.token))
    try:
        service.verify_token_service.verify_token_and_get_user_id(api_key, token.token)
    except UnauthorizedException as refused:
        print(f"verify after revoke: {type(refused).__name__} ({refused.status_code}) {refused}")

    try:
        service.authenticate_user_service.authenticate_user(api_key, f"bob-{run}", user_key)
    except UnauthorizedException as refused:
        print(f"login with the wrong identifier: {refused}")

    service.create_token_service.cache_service.client.close()
