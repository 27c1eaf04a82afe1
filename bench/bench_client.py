"""API clients: key building and parsing, and the lookup of the calling client.

- ClientHelper.build_api_key / to_client against the same key format written in
  plain Python (target: at least 3x).
- ClientAwareService.get_client_id_by_api_key against its floor in plain Python: the
  key parsed once and one primary-key read through the SQLAlchemy ORM on the same
  engine and session registry (the documented read: the active client with that id,
  query + filter + first), with the secret compared (target: at most 1.1x the floor's
  time). The service verifies the key (parse + read + model + compare) and parses it
  again, as documented; the database round trip dominates both sides. A reference
  line compares that floor with Session.get.

Run: .venv/bin/python bench/bench_client.py
With VEMO_TEST_DATABASE_URL set, a scratch database is made on that server (and
dropped); otherwise a throwaway PostgreSQL is started and stopped.
"""

from __future__ import annotations

import base64
import hmac
import os
import statistics
import sys
import uuid
from functools import partial
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import benchlib  # noqa: E402
import services  # noqa: E402

# Migration 4 needs the encryption variables, whatever the database holds.
os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench-password").decode())
os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench-salt").decode())

from sqlalchemy import create_engine, text  # noqa: E402
from sqlalchemy.engine import make_url  # noqa: E402

from vemo_core.authentication.client.helper.helper import ClientHelper  # noqa: E402
from vemo_core.authentication.client.repository.models import ClientBasic, ClientModel  # noqa: E402
from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient  # noqa: E402
from vemo_core.authentication.client.repository.sqlalchemy.repository import (  # noqa: E402
    SqlAlchemyClientRepository,
)
from vemo_core.authentication.client.service import ClientAwareService, CreateClientService  # noqa: E402
from vemo_core.authentication.database import (  # noqa: E402
    SQLAlchemySQLDataStore,
    initialize_authentication_db,
)
from vemo_core.exception import InvalidClientException  # noqa: E402

PREFIX = "sk-client-"
PAIRED_CALLS = 3000


# ------------------------------------------------------------ the format in plain Python

def py_segment(value) -> str:
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().rstrip("=")


def py_unsegment(text: str) -> str:
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


def py_build(client) -> str:
    return PREFIX + ".".join([py_segment(client.id), py_segment(client.name), client.secret])


def py_parse(api_key: str) -> ClientBasic:
    try:
        segments = api_key[len(PREFIX):].split(".")
        if len(segments) < 3:
            raise InvalidClientException("Invalid API Key.")
        id_text = py_unsegment(segments[0])
        name = py_unsegment(segments[1])
        return ClientBasic(id=uuid.UUID(id_text), name=name, secret=segments[2])
    except InvalidClientException:
        raise
    except Exception as e:
        raise InvalidClientException(str(e)) from e


def bench_helper() -> list[float]:
    print("ClientHelper against the key format in plain Python (target >= 3x)")
    helper = ClientHelper()
    ratios = []
    for label, name in {"short name": "acme-backend", "long name (120 B)": "n" * 120,
                        "non-ASCII name": "Ünïcode client"}.items():
        model = ClientModel(id=uuid.uuid4(), name=name, secret=helper.generate_secret(), is_active=True)
        key = helper.build_api_key(model)
        assert key == py_build(model) and helper.to_client(key) == py_parse(key)
        # partial, not lambda: the call itself is timed, with no frame around it.
        ratios.append(benchlib.compare(f"build_api_key ({label})", partial(helper.build_api_key, model),
                                       partial(py_build, model), target=">= 3x"))
        ratios.append(benchlib.compare(f"to_client ({label})", partial(helper.to_client, key),
                                       partial(py_parse, key), target=">= 3x"))
    # A refused key, for reference (no target): the error leaves the library's
    # functions as a C++ exception, which alone costs a few microseconds.
    bad = PREFIX + py_segment("not a uuid") + ".YQ.secret"
    benchlib.compare("to_client (malformed key, for reference)", partial(_fails, helper.to_client, bad),
                     partial(_fails, py_parse, bad))
    return ratios


def _fails(parse, key) -> None:
    try:
        parse(key)
    except InvalidClientException:
        return
    raise AssertionError("the key parsed")


def bench_lookup(url: str) -> float:
    print("\nClientAwareService.get_client_id_by_api_key against its floor (target <= 1.1x)")
    store = SQLAlchemySQLDataStore(engine_or_url=url)
    initialize_authentication_db(store)
    repository = SqlAlchemyClientRepository(store)
    created = CreateClientService(repository).create_client("bench-client")
    service = ClientAwareService(repository)
    key = created.api_key
    registry = store.db

    def parse(api_key):
        segments = api_key[len(PREFIX):].split(".")
        return uuid.UUID(py_unsegment(segments[0])), segments[2]

    def check(row, secret):
        if row is None or not row.is_active or not hmac.compare_digest(
                row.secret.encode("utf-8"), secret.encode("utf-8")):
            raise InvalidClientException("Invalid API Key.")

    def floor():
        # The documented read of an active client by its primary key.
        client_id, secret = parse(key)
        with registry() as session:
            check(session.query(DBClient).filter(DBClient.id == client_id, DBClient.is_active).first(),
                  secret)
        return client_id

    def floor_get():
        client_id, secret = parse(key)
        with registry() as session:
            check(session.get(DBClient, client_id), secret)
        return client_id

    assert service.get_client_id_by_api_key(key) == floor() == floor_get() == created.id
    for _ in range(300):  # warm the pool, statement caches and every code path
        service.get_client_id_by_api_key(key)
        floor()
        floor_get()
    ratio = statistics.median(
        benchlib.paired(f"get_client_id_by_api_key, trial {i + 1}",
                        lambda: service.get_client_id_by_api_key(key), floor, calls=PAIRED_CALLS,
                        target="<= 1.1x")
        for i in range(3))
    print(f"{'median of the trials':<52} ratio {ratio:5.3f}x (target <= 1.1x)")
    # For reference only: Session.get reads by primary key without building a
    # Query; the gap to it is SQLAlchemy's query construction, the same on both
    # sides above.
    benchlib.paired("for reference: floor with Session.get", floor, floor_get, calls=PAIRED_CALLS)
    store.db.remove()
    store.engine.dispose()
    return ratio


def main() -> None:
    helper_ratios = bench_helper()
    with services.postgres() as admin_url:
        name = f"vemo_bench_clients_{uuid.uuid4().hex[:12]}"
        admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
        with admin.connect() as conn:
            conn.execute(text(f'CREATE DATABASE "{name}"'))
        try:
            lookup_ratio = bench_lookup(make_url(admin_url).set(database=name)
                                        .render_as_string(hide_password=False))
        finally:
            with admin.connect() as conn:
                conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = :n AND pid <> pg_backend_pid()"), {"n": name})
                conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
            admin.dispose()
    print(f"\nClientHelper: lowest speed-up {min(helper_ratios):.2f}x (target >= 3x); "
          f"lookup: {lookup_ratio:.3f}x the floor (target <= 1.1x)")


if __name__ == "__main__":
    main()
