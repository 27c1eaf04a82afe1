"""vemo_core.authentication: the package root, which loads the whole authentication stack."""

from __future__ import annotations

import json
import textwrap

import vemo_core.authentication as package
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.authentication.provider import init_auth_services

# What the provider imports; importing the package root loads all of them.
STACK = [
    "vemo_core.authentication.config",
    "vemo_core.authentication.provider",
    "vemo_core.authentication.service",
    "vemo_core.authentication.database",
    "vemo_core.authentication.database_migration.migration",
    "vemo_core.authentication.security.argon2",
    "vemo_core.authentication.security.encryption_manager",
    "vemo_core.authentication.client.repository.sqlalchemy.repository",
    "vemo_core.authentication.client.service.client_aware_service",
    "vemo_core.authentication.client.service.create_client_service",
    "vemo_core.authentication.client.service.verify_client_service",
    "vemo_core.authentication.plugin.repository.sqlalchemy.repository",
    "vemo_core.authentication.plugin.service.third_party_integration_service",
    "vemo_core.authentication.token.repository.sqlalchemy.repository",
    "vemo_core.authentication.token.service.create_token_service",
    "vemo_core.authentication.token.service.revoke_token_service",
    "vemo_core.authentication.token.service.verify_token_service",
    "vemo_core.authentication.user.repository.sqlalchemy.repository",
    "vemo_core.authentication.user.service",
    "vemo_core.authentication.user.service.authentication_service",
    "vemo_core.authentication.user.service.create_user_service",
    "vemo_core.authentication.user.service.get_user_service",
    "vemo_core.cache.config",
    "vemo_core.cache.redis",
]

# Run before the import under test: every way the stack could reach a server is recorded.
WATCH_CONNECTIONS = """
import json, socket, sys
import psycopg, sqlalchemy
opened = []
def watching(name, original):
    def call(*args, **kwargs):
        opened.append(name)
        return original(*args, **kwargs)
    return call
socket.socket.connect = watching("socket.connect", socket.socket.connect)
socket.create_connection = watching("socket.create_connection", socket.create_connection)
psycopg.connect = watching("psycopg.connect", psycopg.connect)
psycopg.Connection.connect = watching("psycopg.Connection.connect", psycopg.Connection.connect)
sqlalchemy.create_engine = watching("sqlalchemy.create_engine", sqlalchemy.create_engine)
"""

REPORT = """
from vemo_core.authentication.database import DatabaseAdapter
from vemo_core.authentication.security import EncryptionManager
from vemo_core.cache.config import CacheSettings
import vemo_core.authentication.service as published
print(json.dumps({
    "opened": opened,
    "loaded": [m for m in sys.modules if m.startswith("vemo_core.")],
    "engine": repr(DatabaseAdapter.engine),
    "singletons": [repr(c._instance) for c in (AuthenticationDbSettings, CacheSettings,
                                               EncryptionManager)],
    "published": [published._initialized] + [getattr(published, n) is None for n in (
        "create_client_service", "client_aware_service", "verify_client_service",
        "create_user_service", "get_user_service", "authenticate_user_service",
        "create_token_service", "verify_token_service", "revoke_token_service",
        "third_party_integration_service")],
}))
"""


def run_import(run_python, statement: str) -> dict:
    code = WATCH_CONNECTIONS + statement + "\nfrom vemo_core.authentication import AuthenticationDbSettings\n" + REPORT
    env = {"DATABASE_AUTHENTICATION_URL": "postgresql+psycopg://nobody@127.0.0.1:1/none",
           "AUTH_SECRET_KEY": "unused", "REDIS_HOST": "127.0.0.1", "REDIS_PORT": "1"}
    result = run_python(textwrap.dedent(code), env=env)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_exports():
    assert package.__doc__ == "Authentication modules."
    assert package.__all__ == ["init_auth_services", "AuthenticationDbSettings"]
    assert package.init_auth_services is init_auth_services
    assert package.AuthenticationDbSettings is AuthenticationDbSettings
    namespace: dict = {}
    exec("from vemo_core.authentication import *", namespace)  # noqa: S102 - the host's star import
    assert sorted(k for k in namespace if k != "__builtins__") == [
        "AuthenticationDbSettings", "init_auth_services"]
    for name in ("set_services", "get_user_service", "cache_service"):
        assert not hasattr(package, name), name


def test_import_loads_the_stack_and_opens_nothing(run_python):
    report = run_import(run_python, "import vemo_core.authentication")
    assert report["opened"] == []
    missing = [name for name in STACK if name not in report["loaded"]]
    assert missing == []
    assert report["engine"] == "None"
    assert report["singletons"] == ["None", "None", "None"]
    assert report["published"] == [False] + [True] * 10


def test_importing_a_module_inside_runs_the_root_first(run_python):
    report = run_import(run_python,
                        "import vemo_core.authentication.user.service.get_user_service")
    assert report["opened"] == []
    assert "vemo_core.authentication.provider" in report["loaded"]
    assert report["singletons"] == ["None", "None", "None"]


def test_vemo_core_alone_loads_no_authentication(run_python):
    result = run_python(WATCH_CONNECTIONS + "import vemo_core\n"
                        "print(json.dumps([opened, [m for m in sys.modules "
                        "if m.startswith('vemo_core.authentication')]]))")
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == [[], []]
