"""The authentication database: a data store on the example's database, the start-up
schema step, and the schema version it leaves."""

import base64
import os

from sqlalchemy import text


def show(database_url: str) -> None:
    print("\n-- authentication database --")
    # Migration 4 encrypts stored credentials, so the start-up needs the two variables.
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())
    from vemo_core.authentication.database import (
        DatabaseAdapter,
        SQLAlchemySQLDataStore,
        initialize_authentication_db,
    )

    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    try:
        initialize_authentication_db(store)  # creates or upgrades the schema
        initialize_authentication_db(store)  # a second start-up finds nothing to do
        with store.engine.connect() as conn:
            version, description = conn.execute(
                text("SELECT version, description FROM vemo_auth_database_versions")).one()
        print(f"schema version {version}: {description}")
        print("tables:", ", ".join(t for t in ("clients", "users", "tokens", "third_party_integration_auths")
                                   if DatabaseAdapter.has_table(t)))
    finally:
        store.engine.dispose()
