"""Users of an API client and their credentials for outside services: a user stored
through the user repository, the user key that carries it, and one integration of that
user, stored encrypted by the integration service."""

import base64
import os
import uuid

from sqlalchemy import delete


def show(database_url: str) -> None:
    print("\n-- users and integrations --")
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())
    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    from vemo_core.authentication.plugin.repository.models import (
        ThirdPartyIntegrationAuth,
        ThirdPartyIntegrationAuthBasic,
    )
    from vemo_core.authentication.plugin.repository.sqlalchemy.repository import (
        SqlAlchemyThirdPartyIntegrationRepository,
    )
    from vemo_core.authentication.plugin.service import ThirdPartyIntegrationService
    from vemo_core.authentication.security import Argon2PasswordHashService
    from vemo_core.authentication.user.helper.helper import UserHelper
    from vemo_core.authentication.user.repository.models import UserComplete, UserModel
    from vemo_core.authentication.user.repository.sqlalchemy.models import DBUser
    from vemo_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    client_id = uuid.uuid4()
    try:
        initialize_authentication_db(store)
        # The client services come with the provider; here the client row is stored directly.
        with store.db() as session:
            session.add(DBClient(id=client_id, name=f"example-{client_id.hex[:8]}", secret=client_id.hex))
            session.commit()

        helper, hasher = UserHelper(), Argon2PasswordHashService()
        secret = helper.generate_secret()
        users = SqlAlchemyUserRepository(store)
        user = users.create_user(UserModel(
            id=uuid.uuid4(), identifier=f"ana-{client_id.hex[:8]}", secret=hasher.hash(secret),
            secret_preview=f"{UserHelper.SECRET_PREFIX}...{secret[-8:]}", is_active=True, client_id=client_id))
        user_key = helper.build_api_key(user.model_copy(update={"secret": secret}))
        print(f"user {user.identifier} stored; preview {user.secret_preview}; user key {user_key[:24]}...")
        presented = helper.to_user(user_key)
        found = users.get_user(client_id, presented.id)
        print("key parsed and verified:", found.identifier == user.identifier and hasher.verify(presented.secret, found.secret))

        integrations = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(store))
        created = integrations.create_integration(ThirdPartyIntegrationAuth(
            client_id=client_id, user_id=user.id, connector="github", user_identifier="ana@github",
            auth_string="gho_example_access_token", auth_scopes=["repo", "read:user"]))
        stored = integrations.get_integrations(client_id, user.id)[0]
        print(f"integration {created.connector}/{created.user_identifier} selected={created.selected}; "
              f"stored as {stored.auth_string[:16]}...; read back as "
              f"{integrations.get_integration(client_id, user.id, 'github', 'ana@github').auth_string}")

        complete = UserComplete(
            **user.model_dump(exclude={"secret"}),
            integrations=[ThirdPartyIntegrationAuthBasic.model_validate(i) for i in [stored]])
        print("user with integrations:", complete.model_dump_json(include={"identifier": True, "integrations": True}))

        integrations.delete_integration(client_id, user.id, "github", "ana@github")
        with store.db() as session:
            session.execute(delete(DBUser).where(DBUser.client_id == client_id))
            session.execute(delete(DBClient).where(DBClient.id == client_id))
            session.commit()
    finally:
        store.db.remove()
        store.engine.dispose()
