"""Access tokens: a token issued to a user of an API client, verified with the client's
API key, revoked, and refused from then on."""

import base64
import os
import uuid

from sqlalchemy import delete


def show(database_url: str, redis_address: tuple) -> None:
    print("\n-- access tokens --")
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())
    os.environ.setdefault("AUTH_SECRET_KEY", base64.urlsafe_b64encode(os.urandom(32)).decode())
    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vemo_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vemo_core.authentication.client.service import ClientAwareService, CreateClientService
    from vemo_core.authentication.config import AuthenticationDbSettings
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    from vemo_core.authentication.security import Argon2PasswordHashService
    from vemo_core.authentication.token.repository.sqlalchemy.models import DBToken
    from vemo_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vemo_core.authentication.token.service import (
        CreateTokenService,
        RevokeTokenService,
        VerifyTokenService,
    )
    from vemo_core.authentication.user.repository.models import UserModel
    from vemo_core.authentication.user.repository.sqlalchemy.models import DBUser
    from vemo_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
    from vemo_core.cache.redis import RedisCacheService
    from vemo_core.exception import UnauthorizedException

    host, port = redis_address
    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    cache = RedisCacheService(host=host, port=port)
    client_id = None
    try:
        initialize_authentication_db(store)
        AuthenticationDbSettings(database_authentication_url=database_url)  # key from AUTH_SECRET_KEY

        # What the provider wires at start-up.
        clients = SqlAlchemyClientRepository(store)
        tokens = SqlAlchemyTokenRepository(store)
        create_tokens = CreateTokenService(cache, tokens)
        verify_tokens = VerifyTokenService(ClientAwareService(clients), cache, create_tokens, tokens)
        revoke_tokens = RevokeTokenService(ClientAwareService(clients), cache, tokens)

        client = CreateClientService(clients).create_client(f"token-example-{uuid.uuid4().hex[:8]}")
        client_id = client.id
        # Logging in comes with the user services; here the stored user is handed over directly.
        user = SqlAlchemyUserRepository(store).create_user(UserModel(
            id=uuid.uuid4(), identifier=f"ana-{client.id.hex[:8]}", secret=Argon2PasswordHashService().hash("example-secret"),
            secret_preview="sk-user-...secret", is_active=True, client_id=client.id))

        issued = create_tokens.create_token(user)
        print(f"issued a {issued.token_type} token {issued.token[:20]}... to {user.identifier}, "
              f"valid until {issued.expires_at:%Y-%m-%d %H:%M}")
        user_id = verify_tokens.verify_token_and_get_user_id(client.api_key, issued.token)
        print("verified: the caller is", user.identifier if user_id == user.id else user_id)

        print("revoked:", revoke_tokens.revoke_token(client.api_key, issued.token))
        try:
            verify_tokens.verify_token_and_get_user_id(client.api_key, issued.token)
        except UnauthorizedException as refused:
            print(f"verification now fails: {type(refused).__name__} ({refused.status_code}) {refused}")
    finally:
        if client_id is not None:
            with store.db() as session:
                session.execute(delete(DBToken).where(DBToken.client_id == client_id))
                session.execute(delete(DBUser).where(DBUser.client_id == client_id))
                session.execute(delete(DBClient).where(DBClient.id == client_id))
                session.commit()
        cache.client.close()
        store.db.remove()
        store.engine.dispose()
