"""vemo_core from a host application's point of view.

Run with `bash scripts/example.sh` (it builds and installs the library first). The example
starts its own throwaway PostgreSQL and Redis (scripts/services.py) unless
VEMO_TEST_DATABASE_URL / VEMO_TEST_REDIS_URL name existing ones.
"""

import sys
from pathlib import Path

import redis
from sqlalchemy import create_engine, text

import vemo_core

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
import services  # noqa: E402  (scripts/ is not a package)


def loaded_vemo_modules() -> list[str]:
    return sorted(name for name in sys.modules if name == "vemo_core" or name.startswith("vemo_core."))


def show_exceptions() -> None:
    print("\n-- exceptions --")
    # Not loaded by `import vemo_core`: the first import here loads it.
    from vemo_core.exception.base import NotFoundException, VemoException

    class PaymentRequiredException(VemoException):
        """A host's own domain error, raised and caught like the library's."""

        def __init__(self, message: str = "Payment required") -> None:
            super().__init__(message, status_code=402, extra_info={"plan": "free"})

    for exc in (NotFoundException(), NotFoundException("Integration not found"), PaymentRequiredException()):
        try:
            raise exc
        except VemoException as caught:
            print(f"{type(caught).__name__}: status_code={caught.status_code} message={str(caught)!r} "
                  f"extra_info={caught.extra_info}")


def check_services(database_url: str, redis_address: tuple[str, int]) -> None:
    print("\n-- services --")
    engine = create_engine(database_url)
    try:
        with engine.connect() as conn:
            version = conn.execute(text("show server_version")).scalar_one()
        print(f"PostgreSQL {version} reachable")
    finally:
        engine.dispose()

    host, port = redis_address
    client = redis.Redis(host=host, port=port, decode_responses=True)
    try:
        print(f"Redis at {host}:{port} answers PING: {client.ping()}")
    finally:
        client.close()


def main() -> None:
    print(f"vemo_core loaded from {vemo_core.__file__}")
    print("modules after `import vemo_core`:", ", ".join(loaded_vemo_modules()))
    show_exceptions()
    print("modules now:", ", ".join(loaded_vemo_modules()))

    with services.postgres() as database_url, services.redis() as redis_address:
        check_services(database_url, redis_address)


if __name__ == "__main__":
    main()
