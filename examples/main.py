"""vemo_core from a host application's point of view.

Run with `bash scripts/example.sh` (it builds and installs the library first). The example
starts its own throwaway PostgreSQL and Redis (scripts/services.py) unless
VEMO_TEST_DATABASE_URL / VEMO_TEST_REDIS_URL name existing ones.

It shows, in order: what `import vemo_core` loads; the plugin system (handlers, global
services, plugins with typed injection); the environment configuration service; the JSON
helpers; password hashing and the encryption of stored secrets; the domain exceptions; the
PII-masking log handler; function and HTTP tracing; then, on PostgreSQL and Redis: the
authentication schema, API clients, users with an integration, access tokens, the Redis
cache, and the whole authentication flow wired by `init_auth_services` (create a client and
a user, log in, verify the access token, revoke it, and see verification fail).
"""

import base64
import os
import sys
from pathlib import Path

from sqlalchemy import create_engine, text

import vemo_core
from vemo_core import ConfigService, Plugin, PluginHandler, PluginManager

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
import services  # noqa: E402  (scripts/ is not a package)
import database as examples_database  # noqa: E402  (examples/database.py, next to this file)
import clients as examples_clients  # noqa: E402  (examples/clients.py, next to this file)
import users as examples_users  # noqa: E402  (examples/users.py, next to this file)
import logger as examples_logger  # noqa: E402  (examples/logger.py, next to this file)
import telemetry as examples_telemetry  # noqa: E402  (examples/telemetry.py, next to this file)
import tokens as examples_tokens  # noqa: E402  (examples/tokens.py, next to this file)
import auth_flow as examples_auth_flow  # noqa: E402  (examples/auth_flow.py, next to this file)


def section(title: str) -> None:
    print(f"\n-- {title} --")


def loaded_vemo_modules() -> list[str]:
    return sorted(name for name in sys.modules if name == "vemo_core" or name.startswith("vemo_core."))


# --------------------------------------------------------------------------- plugins

class Mailer:
    """A global service: every handler's registry serves it."""

    def send(self, to: str, text: str) -> str:
        return f"mail to {to}: {text}"


class Greeter:
    """A handler's own service."""

    def __init__(self, greeting: str) -> None:
        self.greeting = greeting


class GreetingHandler(PluginHandler):
    def __init__(self, greeting: str) -> None:
        self.greeter = Greeter(greeting)

    @classmethod
    def create_injections(cls, instance):
        return {Greeter: instance.greeter}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.ready = True


@Plugin.for_handler(GreetingHandler)
class WelcomePlugin(Plugin):
    name = "welcome"
    description = "Greets new users"
    version = "1.0"

    greeter: Greeter  # injected before __init__ runs
    mailer: Mailer
    config: ConfigService

    def welcome(self, user: str) -> str:
        sender = self.config.get_string("EXAMPLE_SENDER", "nobody")
        return self.mailer.send(user, f"{self.greeter.greeting}, {user}! (from {sender})")


def show_plugins() -> None:
    section("plugin system")
    os.environ["EXAMPLE_SENDER"] = "the example"
    manager = PluginManager(handlers=[GreetingHandler("Welcome")], global_services=[Mailer()])
    manager.register_plugin(WelcomePlugin)
    plugin = manager.get_plugin("welcome")
    print(f"plugin {plugin.name} v{plugin.version} ready={plugin.ready}")
    print(plugin.welcome("ana@example.com"))
    print("typed config:", ConfigService.get_int("EXAMPLE_MISSING", 42),
          ConfigService.get_list("EXAMPLE_LIST", default=["a", "b"]))


def show_json_helpers() -> None:
    section("JSON helpers")
    from vemo_core.helpers.json import convert_keys_to_snake_case, filter_json, merge_dicts

    doc = {"userName": "ana", "homeAddress": {"zipCode": "10110", "city": "Jakarta"}}
    snake = convert_keys_to_snake_case(doc)
    print("snake_case keys:", snake)
    print("filtered:", filter_json(snake, ["user_name", "home_address.city"]))
    print("merged:", merge_dicts(snake, {"home_address": {"city": "Bandung"}}))


# ----------------------------------------------------------------------------- cache

def show_cache(redis_address: tuple[str, int]) -> None:
    section("Redis cache")
    from vemo_core.cache import CacheService, RedisCacheService

    host, port = redis_address
    cache = RedisCacheService(host=host, port=port)
    key = CacheService.build_key("token", "client-1", "user-1", "token-1")
    cache.set(key, '{"is_revoked": false, "expires_at": 1900000000}', ttl=60)
    print(f"{key} -> {cache.get(key)}")
    cache.delete(key)
    print(f"after delete -> {cache.get(key)}")


# -------------------------------------------------------------------------- security

def show_security() -> None:
    section("password hashing and stored secrets")
    # Both are base32 text; a real deployment keeps them in its secret store.
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(os.urandom(32)).decode())
    os.environ.setdefault("VEMO_AUTH_ENCRYPTION_SALT", base64.b32encode(os.urandom(16)).decode())
    from vemo_core.authentication.common.base64_helper import decode_base64, encode_base64
    from vemo_core.authentication.security import Argon2PasswordHashService, EncryptionManager

    hasher = Argon2PasswordHashService()
    stored = hasher.hash("s3cret-user-key")
    print("argon2 hash:", stored[:30] + "...")
    print("verify right / wrong:", hasher.verify("s3cret-user-key", stored), hasher.verify("nope", stored))

    manager = EncryptionManager()
    blob = manager.encrypt("connector access token")
    print("encrypted secret:", blob[:24] + "...", "->", manager.decrypt(blob))
    segment = encode_base64("client name")
    print("key segment:", segment, "->", decode_base64(segment))


# ------------------------------------------------------------------------ exceptions

def show_exceptions() -> None:
    section("exceptions")
    from vemo_core.exception.base import NotFoundException, VemoException

    class PaymentRequiredException(VemoException):
        """A host's own domain error, raised and caught like the library's."""

        def __init__(self, message: str = "Payment required") -> None:
            super().__init__(message, status_code=402, extra_info={"plan": "free"})

    for exc in (NotFoundException(), PaymentRequiredException()):
        try:
            raise exc
        except VemoException as caught:
            print(f"{type(caught).__name__}: status_code={caught.status_code} "
                  f"message={str(caught)!r} extra_info={caught.extra_info}")


def check_database(database_url: str) -> None:
    section("PostgreSQL")
    engine = create_engine(database_url)
    try:
        with engine.connect() as conn:
            print("server", conn.execute(text("show server_version")).scalar_one(), "reachable")
    finally:
        engine.dispose()


def main() -> None:
    print(f"vemo_core loaded from {vemo_core.__file__}")
    print("modules after `import vemo_core`:", ", ".join(loaded_vemo_modules()))
    show_plugins()
    show_json_helpers()
    show_security()
    show_exceptions()
    examples_logger.show()
    examples_telemetry.show()
    with services.postgres() as database_url, services.redis() as redis_address:
        check_database(database_url)
        examples_database.show(database_url)
        examples_clients.show(database_url)
        examples_users.show(database_url)
        examples_tokens.show(database_url, redis_address)
        show_cache(redis_address)
        examples_auth_flow.show(database_url, redis_address)


if __name__ == "__main__":
    main()
