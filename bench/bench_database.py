"""The authentication database: start-up on an up-to-date schema, and the
repository session frame's overhead.

1. `initialize_authentication_db` when nothing is to do: its time per call and
   the number of round trips it makes (counted by a small proxy between the
   engine and the server that counts the client's Query and Sync messages),
   against the least a start-up must do, one transaction reading the version.
2. The session frame around a primary-key read of a DBClient, against the same
   read through plain SQLAlchemy ORM in a `with session:` block with the same
   except clauses, on the same engine and the same thread's session. The frame
   is reached through the test-only probe (tests/toolkit/frame), built here.
   Goal: at most 1.05x.

Run: .venv/bin/python bench/bench_database.py
With VEMO_TEST_DATABASE_URL set that server is used (a database is created and
dropped on it); otherwise a throwaway PostgreSQL is started and stopped.
"""

from __future__ import annotations

import base64
import importlib
import logging
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import threading
import types
import uuid
from pathlib import Path

from sqlalchemy import create_engine, text
from sqlalchemy.engine import make_url
from sqlalchemy.exc import DataError, IntegrityError

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import benchlib  # noqa: E402
import services  # noqa: E402

FRAME_GOAL = 1.05
TRIALS = 3


# ------------------------------------------------------------------ round trips

class CountingProxy:
    """Forwards TCP connections to the server and counts, per client connection,
    the frontend messages that wait for an answer: Query ('Q') and Sync ('S')."""

    def __init__(self, host: str, port: int) -> None:
        self.upstream = (host, port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.round_trips = 0
        self.connections = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._frontend, args=(client, server), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client), daemon=True).start()

    def _pump(self, src: socket.socket, dst: socket.socket) -> None:
        try:
            while data := src.recv(65536):
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def _frontend(self, src: socket.socket, dst: socket.socket) -> None:
        buffer = b""
        started = False  # the startup message has no type byte
        try:
            while data := src.recv(65536):
                dst.sendall(data)
                buffer += data
                while True:
                    if not started:
                        if len(buffer) < 4:
                            break
                        size = struct.unpack("!I", buffer[:4])[0]
                        if len(buffer) < size:
                            break
                        buffer, started = buffer[size:], True
                        continue
                    if len(buffer) < 5:
                        break
                    size = struct.unpack("!I", buffer[1:5])[0]
                    if len(buffer) < 1 + size:
                        break
                    if buffer[:1] in (b"Q", b"S"):
                        with self.lock:
                            self.round_trips += 1
                    buffer = buffer[1 + size:]
        except OSError:
            pass

    def snapshot(self) -> tuple[int, int]:
        with self.lock:
            return self.round_trips, self.connections

    def close(self) -> None:
        self.listener.close()


def through(proxy: CountingProxy, url: str) -> str:
    u = make_url(url).set(host="127.0.0.1", port=proxy.port)
    u = u.update_query_dict({"sslmode": "disable", "gssencmode": "disable"})
    return u.render_as_string(hide_password=False)


def start_up_bench(url: str) -> None:
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db

    real = make_url(url)
    proxy = CountingProxy(real.host or "127.0.0.1", real.port or 5432)
    store = SQLAlchemySQLDataStore(engine_or_url=through(proxy, url))
    try:
        initialize_authentication_db(store)  # brings the schema up to date, fills the pool
        initialize_authentication_db(store)
        before = proxy.snapshot()
        initialize_authentication_db(store)
        after = proxy.snapshot()
        trips, connects = after[0] - before[0], after[1] - before[1]

        def least() -> object:
            with store.engine.begin() as conn:
                return conn.execute(text("SELECT version FROM vemo_auth_database_versions")).first()

        before = proxy.snapshot()
        least()
        least_trips = proxy.snapshot()[0] - before[0]
        print(f"start-up on an up-to-date schema: {trips} round trips, {connects} new connections "
              f"(reading the version alone: {least_trips})")
        benchlib.compare("initialize_authentication_db (nothing to do)",
                         lambda: initialize_authentication_db(store), least,
                         target="report only")
    finally:
        store.engine.dispose()
        proxy.close()


# -------------------------------------------------------------------- the frame

def build_probe():
    build = ROOT / "build" / "frame_probe"
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    for cmd in (["cmake", "-S", str(ROOT / "tests/toolkit/frame"), "-B", str(build), *generator,
                 "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"],
                ["cmake", "--build", str(build), "-j", "4"]):
        subprocess.run(cmd, check=True, capture_output=True)
    sys.path.insert(0, str(build))
    return importlib.import_module("vemo_frame_probe")


def frame_bench(url: str) -> float:
    from vemo_core.authentication import constants
    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vemo_core.authentication.database import SQLAlchemySQLDataStore
    from vemo_core.exception import DatabaseConnectionException

    probe = build_probe()
    module = types.ModuleType("bench_repository")
    module.logging = logging
    module.DataError, module.IntegrityError = DataError, IntegrityError
    module.DatabaseConnectionException = DatabaseConnectionException
    for name in ("INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS", "ERROR_LOG_MESSAGE",
                 "DB_CONNECTION_ERROR_MESSAGE"):
        setattr(module, name, getattr(constants, name))

    store = SQLAlchemySQLDataStore(engine_or_url=url)
    client_id = uuid.uuid4()
    session = store.db()
    session.add(DBClient(id=client_id, name="bench", secret="bench-secret", is_active=True,
                         can_get_integrations=False))
    session.commit()
    session.close()

    class Repository:
        def __init__(self, data_store):
            self.db = data_store.db

    repository = Repository(store)

    def read(session):
        return session.query(DBClient).filter(DBClient.id == client_id, DBClient.is_active).first()

    def ours():
        return probe.in_session(repository, module, read, catches="data",
                                log_template="INVALID_DATA_FORMAT_QUERY", log_word="client",
                                message_template="INVALID_QUERY_PARAMETERS", entity="client")

    def plain():
        with repository.db() as session:
            try:
                return read(session)
            except DataError as e:
                logging.warning(constants.INVALID_DATA_FORMAT_QUERY, "client", e)
                raise ValueError(constants.INVALID_QUERY_PARAMETERS.format(entity="client")) from e
            except Exception as e:
                logging.error(constants.ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(
                    constants.DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    assert ours().id == plain().id == client_id
    try:
        trials = [benchlib.overhead("session frame: DBClient read by primary key", ours, plain,
                                    limit_percent=(FRAME_GOAL - 1) * 100) for _ in range(TRIALS)]
    finally:
        store.db.remove()
        store.engine.dispose()
    return 1 + statistics.median(trials) / 100


def main() -> int:
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench-password").decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench-salt-16byte").decode())
    with services.postgres() as admin_url:
        name = f"vemo_bench_{uuid.uuid4().hex[:12]}"
        admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
        with admin.connect() as conn:
            conn.execute(text(f'CREATE DATABASE "{name}"'))
        url = make_url(admin_url).set(database=name).render_as_string(hide_password=False)
        try:
            start_up_bench(url)
            ratio = frame_bench(url)
        finally:
            with admin.connect() as conn:
                conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                  "WHERE datname = :n AND pid <> pg_backend_pid()"), {"n": name})
                conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
            admin.dispose()
    verdict = "ok" if ratio <= FRAME_GOAL else "OVER"
    print(f"session frame: median ratio {ratio:.3f}x (goal <= {FRAME_GOAL:.2f}x): {verdict}")
    return 0 if ratio <= FRAME_GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
