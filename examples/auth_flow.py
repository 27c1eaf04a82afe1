"""The authentication flow, as a host application runs it.

`show(database_url, redis_address)` starts authentication with one call,
`init_auth_services`, on a database of its own (created on the given PostgreSQL server
and dropped at the end) and the given Redis, and then walks the road of one request
through the published services: a client is created, the client creates a user, the user
logs in with its user key, the access token is verified, revoked, and no longer verifies.

Keys, user keys and tokens are secrets: the example prints ids and outcomes, never them.
"""

from __future__ import annotations

import base64
import contextlib
import os
import uuid

from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url


@contextlib.contextmanager
def fresh_database(server_url: str):
    """A new, empty database on the server of `server_url`, dropped on exit."""
    name = f"vemo_example_auth_{uuid.uuid4().hex[:8]}"
    admin = create_engine(server_url, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as conn:
            conn.execute(text(f'CREATE DATABASE "{name}"'))
        try:
            yield make_url(server_url).set(database=name).render_as_string(hide_password=False)
        finally:
            with admin.connect() as conn:
                conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = :n AND pid <> pg_backend_pid()"), {"n": name})
                conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
    finally:
        admin.dispose()


def show(database_url: str, redis_address: tuple[str, int]) -> None:
    print("\n-- authentication: init_auth_services and the road of one request --")
    # A real deployment keeps these in its secret store; the example makes its own.
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())

    from vemo_core.authentication import AuthenticationDbSettings, init_auth_services
    from vemo_core.authentication import service
    from vemo_core.cache.config import CacheSettings
    from vemo_core.exception import UnauthorizedException

    with fresh_database(database_url) as auth_url:
        host, port = redis_address
        settings = AuthenticationDbSettings(database_authentication_url=auth_url,
                                            auth_secret_key=base64.b64encode(os.urandom(32)).decode())
        cache_settings = CacheSettings(redis_host=host, redis_port=port)
        init_auth_services(settings, cache_settings)
        print("services published:", service._initialized)

        client = service.create_client_service.create_client("example-shop")
        api_key = client.api_key  # handed to the client once; never log it
        print(f"client created: id={client.id} name={client.name}")

        user = service.create_user_service.create_user(api_key, "ana@example.com")
        user_key = user.secret  # the full user key, returned only this once
        print(f"user created: id={user.id} identifier={user.identifier} active={user.is_active}")
        stored = service.get_user_service.get_user(api_key, user.id)
        print("stored secret is an Argon2 hash:", stored.secret.startswith("$argon2id$"))

        token = service.authenticate_user_service.authenticate_user(api_key, "ana@example.com",
                                                                    user_key)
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
            service.authenticate_user_service.authenticate_user(api_key, "bob@example.com", user_key)
        except UnauthorizedException as refused:
            print(f"login with the wrong identifier: {refused}")

        # The process-wide engine points at the example's database: release it before the drop.
        from vemo_core.authentication.database import DatabaseAdapter

        service.create_token_service.cache_service.client.close()
        DatabaseAdapter.engine.dispose()
