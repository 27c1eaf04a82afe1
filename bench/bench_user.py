"""User keys and the user repository against plain Python.

Run: PYTHONPATH=build/dev python bench/bench_user.py

- UserHelper.build_api_key / to_user against the same key format written in plain
  Python (stdlib base64, uuid.UUID, the same pydantic UserBasic): target at least 3x.
- SqlAlchemyUserRepository.get_user against the same ORM query written directly
  (session from the same registry, query/filter/first, UserModel.model_validate):
  target at most 1.05x. Uses a throwaway database on the server of
  VEMO_TEST_DATABASE_URL, or on a throwaway server when that is unset.
"""

from __future__ import annotations

import base64
import os
import secrets
import sys
import uuid
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import services  # noqa: E402
from benchlib import compare, fmt_time, interleaved  # noqa: E402

os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench-password").decode())
os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench-salt").decode())

from vemo_core.authentication.user.helper.helper import UserHelper  # noqa: E402
from vemo_core.authentication.user.repository.models import UserBasic, UserModel  # noqa: E402
from vemo_core.exception import UnauthorizedException  # noqa: E402


def py_encode(value) -> str:
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().strip("=")


def py_decode(text: str) -> str:
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


class PlainUserHelper:
    """The user key format in plain Python."""

    SECRET_PREFIX = "sk-user-"
    SECRET_LENGTH = 32
    DELIMITER = "."

    def build_api_key(self, user) -> str:
        segments = [py_encode(user.id), py_encode(user.identifier), user.secret]
        return self.SECRET_PREFIX + self.DELIMITER.join(segments)

    def to_user(self, secret_key: str) -> UserBasic:
        try:
            segments = self._segmentize(secret_key)
            id_text = py_decode(segments[0])
            identifier = py_decode(segments[1])
            secret = segments[2]
            return UserBasic(id=uuid.UUID(id_text), identifier=identifier, secret=secret)
        except Exception as e:
            raise UnauthorizedException(str(e)) from e

    def _segmentize(self, api_key: str) -> list[str]:
        api_key = api_key[len(self.SECRET_PREFIX):]
        segments = api_key.split(self.DELIMITER)
        if len(segments) < 3:
            raise UnauthorizedException("Invalid token.")
        return segments


def bench_keys() -> list[float]:
    print("user keys (target >= 3x)")
    ours, plain = UserHelper(), PlainUserHelper()
    ratios = []
    for label, identifier in (("short identifier", "ana@example.com"), ("long identifier", "n" * 200)):
        user = UserModel(id=uuid.uuid4(), identifier=identifier, secret_preview="sk-user-...",
                         is_active=True, client_id=uuid.uuid4(), secret=secrets.token_urlsafe(32))
        key = ours.build_api_key(user)
        assert key == plain.build_api_key(user) and ours.to_user(key) == plain.to_user(key)
        ratios.append(compare(f"build_api_key {label}", lambda: ours.build_api_key(user),
                              lambda: plain.build_api_key(user), target=">= 3x"))
        ratios.append(compare(f"to_user {label}", lambda: ours.to_user(key), lambda: plain.to_user(key),
                              target=">= 3x"))
    return ratios


def bench_repository(admin_url: str) -> float:
    from sqlalchemy import create_engine, text
    from sqlalchemy.engine import make_url

    from vemo_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vemo_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    from vemo_core.authentication.user.repository.sqlalchemy.models import DBUser
    from vemo_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository

    name = f"vemo_bench_{uuid.uuid4().hex[:12]}"
    admin = create_engine(admin_url, isolation_level="AUTOCOMMIT")
    with admin.connect() as conn:
        conn.execute(text(f'CREATE DATABASE "{name}"'))
    url = make_url(admin_url).set(database=name).render_as_string(hide_password=False)
    store = SQLAlchemySQLDataStore(engine_or_url=url)
    try:
        initialize_authentication_db(store)
        client_id, user_id = uuid.uuid4(), uuid.uuid4()
        with store.db() as session:
            session.add(DBClient(id=client_id, name="bench", secret="bench-secret"))
            session.flush()
            session.add(DBUser(id=user_id, identifier="ana", secret="hash", secret_preview="sk-user-...",
                               client_id=client_id))
            session.commit()
        repo = SqlAlchemyUserRepository(store)
        db = store.db

        def direct():
            with db() as session:
                row = session.query(DBUser).filter(DBUser.id == user_id, DBUser.client_id == client_id).first()
                return None if row is None else UserModel.model_validate(row)

        assert repo.get_user(client_id, user_id) == direct()
        print("\nuser repository (target <= 1.05x)")
        for _ in range(300):  # warm the pool and the statement cache
            repo.get_user(client_id, user_id)
            direct()
        ours, base = interleaved(lambda: repo.get_user(client_id, user_id), direct, calls=3000)
        ratio = ours / base
        print(f"{'get_user vs the ORM query written directly':<52} vemo_core {fmt_time(ours)}  "
              f"baseline {fmt_time(base)}  ratio {ratio:5.3f} (target <= 1.05)", flush=True)
        return ratio
    finally:
        store.db.remove()
        store.engine.dispose()
        with admin.connect() as conn:
            conn.execute(text("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                              "WHERE datname = :name AND pid <> pg_backend_pid()"), {"name": name})
            conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
        admin.dispose()


def main() -> None:
    ratios = bench_keys()
    print(f"lowest key speed-up {min(ratios):.2f}x (target >= 3x)")
    with services.postgres() as admin_url:
        bench_repository(admin_url)


if __name__ == "__main__":
    main()
