"""API clients: create one, hand out its API key, verify the key and resolve the calling
client from it, rename it, and see a malformed key refused."""

import base64
import logging
import os
import uuid


def show(database_url: str) -> None:
    print("\n-- API clients --")
    # Migration 4 encrypts stored credentials, so the start-up needs the two variables.
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())
    from vemo_core.authentication.client.repository.sqlalchemy.repository import (
        SqlAlchemyClientRepository,
    )
    from vemo_core.authentication.client.service import (
        ClientAwareService,
        CreateClientService,
        VerifyClientService,
    )
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    from vemo_core.exception import InvalidClientException

    store = SQLAlchemySQLDataStore(engine_or_url=database_url)
    try:
        initialize_authentication_db(store)
        repository = SqlAlchemyClientRepository(store)
        # Names are unique: a suffix lets the example run again on the same database.
        name = f"reporting-backend-{uuid.uuid4().hex[:6]}"
        client = CreateClientService(repository).create_client(name, can_get_integrations=True)
        # The key is handed to the client once, here; logs only ever name the client.
        print(f"created {client.name} (id {client.id}); its API key: {client.api_key}")
        logging.getLogger("example").info("created API client %s", client.id)

        verifier = VerifyClientService(repository)
        print("key valid:", verifier.is_api_key_valid(client.api_key))
        tampered = client.api_key[:-1] + ("A" if client.api_key[-1] != "A" else "B")
        print("key with another secret valid:", verifier.is_api_key_valid(tampered))

        clients = ClientAwareService(repository)
        print("calling client's id:", clients.get_client_id_by_api_key(client.api_key))
        renamed = clients.update_client(client.api_key, name + "-v2", None)
        print(f"renamed to {renamed.name}; the old key still resolves to",
              clients.get_client_by_api_key(client.api_key).name)
        print("active clients:", len(clients.get_client_list()))
        for bad in ("sk-client-nothing-here", None):
            try:
                clients.get_client_id_by_api_key(bad)
            except InvalidClientException as exc:
                print(f"refused {bad!r}: {exc} (status {exc.status_code})")
    finally:
        store.db.remove()
        store.engine.dispose()
