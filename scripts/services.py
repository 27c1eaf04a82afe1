"""Throwaway PostgreSQL and Redis servers for the tests and the examples.

Not part of the library: a helper for the project's own tests (tests/python/conftest.py)
and examples (examples/main.py).

Each context manager either hands out the server named by an environment variable or
starts a private server from the installed binaries on a free loopback port, and tears it
down on exit (``postgres_cluster`` and ``restartable_redis`` always start their own,
which their user may stop and start again):

- ``VEMO_TEST_DATABASE_URL``: SQLAlchemy URL of a PostgreSQL database to use instead of a
  throwaway cluster, e.g. ``postgresql+psycopg://postgres@127.0.0.1:5432/test``.
- ``VEMO_TEST_REDIS_URL``: ``redis://host:port/db`` of a Redis server to use instead of a
  throwaway one.
"""

from __future__ import annotations

import contextlib
import glob
import os
import pwd
import re
import shutil
import socket
import subprocess
import tempfile
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from urllib.parse import urlsplit

DATABASE_URL_ENV = "VEMO_TEST_DATABASE_URL"
REDIS_URL_ENV = "VEMO_TEST_REDIS_URL"

#: Name of the database created in a throwaway PostgreSQL cluster.
DEFAULT_DATABASE = "vemo_test"

_START_TIMEOUT = 60.0
_STOP_TIMEOUT = 30.0
# A free port can be taken by someone else between picking and binding it.
_START_ATTEMPTS = 3


class ServiceError(RuntimeError):
    """A throwaway server could not be found, started or reached."""


def free_port() -> int:
    """Return a TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _log_tail(path: Path, lines: int = 30) -> str:
    try:
        text = path.read_text(errors="replace")
    except OSError:
        return "(no log)"
    tail = text.splitlines()[-lines:]
    return "\n".join(tail) if tail else "(log is empty)"


def _server_env() -> dict[str, str]:
    """The environment of the server programs: this one without a sanitizer's preload
    (scripts/sanitize.sh runs the tests with one; the servers must not load it)."""
    return {k: v for k, v in os.environ.items()
            if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")}


def _run(cmd: list[str], what: str, log: Path | None = None, timeout: float = _START_TIMEOUT,
         cwd: Path | None = None) -> subprocess.CompletedProcess:
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, cwd=cwd,
                              stdin=subprocess.DEVNULL, env=_server_env())
    except subprocess.TimeoutExpired as exc:
        detail = f"\n--- server log ---\n{_log_tail(log)}" if log else ""
        raise ServiceError(f"{what} timed out after {timeout:.0f} s{detail}") from exc
    if proc.returncode != 0:
        detail = (proc.stderr or proc.stdout).strip()
        if log is not None:
            detail += f"\n--- server log ---\n{_log_tail(log)}"
        raise ServiceError(f"{what} failed (exit {proc.returncode}):\n{detail}")
    return proc


def _start_on_a_free_port(server, start: Callable[[], None], log: Path) -> None:
    """Set ``server.port`` to a free port and call ``start``. A free port can be taken by
    someone else before the server binds it: only that (the server ``log`` says so) is
    worth another try on another port."""
    for attempt in range(1, _START_ATTEMPTS + 1):
        server.port = free_port()
        try:
            start()
            return
        except ServiceError:
            if attempt == _START_ATTEMPTS or "Address already in use" not in _log_tail(log):
                raise


# --------------------------------------------------------------------------- PostgreSQL


def _version_key(path: str) -> tuple[int, ...]:
    return tuple(int(part) for part in re.findall(r"\d+", path))


def postgres_bindir() -> Path:
    """Directory of the newest installed PostgreSQL server binaries (initdb, pg_ctl)."""
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=_version_key)
    if candidates:
        return Path(candidates[-1]).parent
    pg_config = shutil.which("pg_config")
    if pg_config:
        bindir = subprocess.run([pg_config, "--bindir"], capture_output=True, text=True,
                                env=_server_env()).stdout.strip()
        if bindir and (Path(bindir) / "initdb").exists():
            return Path(bindir)
    initdb = shutil.which("initdb")
    if initdb:
        return Path(initdb).parent
    raise ServiceError(
        "PostgreSQL server binaries not found: no /usr/lib/postgresql/*/bin/initdb, no initdb "
        "next to `pg_config --bindir`, no initdb on PATH (install the 'postgresql' package, "
        f"or set {DATABASE_URL_ENV})"
    )


@contextlib.contextmanager
def postgres(database: str = DEFAULT_DATABASE) -> Iterator[str]:
    """Yield a SQLAlchemy URL (psycopg 3 driver) of a PostgreSQL database.

    With ``VEMO_TEST_DATABASE_URL`` set, yield it unchanged and start nothing. Otherwise
    start a throwaway cluster on a free loopback port, create ``database`` in it, and
    remove the whole cluster on exit.
    """
    url = os.environ.get(DATABASE_URL_ENV)
    if url:
        yield url
        return
    with postgres_cluster(database) as cluster:
        yield cluster.url


class PostgresCluster:
    """A running throwaway PostgreSQL cluster (see ``postgres_cluster``) that its user
    may stop and start again, on the same port, with the same data."""

    def __init__(self, bindir: Path, tmp: Path, prefix: list[str], database: str, durable_commits: bool):
        self.durable_commits = durable_commits
        self.bindir = bindir
        self.tmp = tmp
        self.data = tmp / "data"
        self.log = tmp / "server.log"
        self.prefix = prefix
        self.database = database
        self.port = 0

    @property
    def url(self) -> str:
        return f"postgresql+psycopg://postgres@127.0.0.1:{self.port}/{self.database}"

    @property
    def running(self) -> bool:
        return (self.data / "postmaster.pid").exists()

    def _pg_ctl_start(self) -> None:
        # fsync and full-page writes guard against a crash of the machine, not of
        # the server; without a synchronous commit, a commit that returned may
        # still be lost when the server crashes.
        commits = "" if self.durable_commits else "-c synchronous_commit=off "
        options = (f"-c fsync=off {commits}-c full_page_writes=off "
                   f"-c listen_addresses=127.0.0.1 -c port={self.port} "
                   f"-c unix_socket_directories={self.tmp}")
        _run(self.prefix + [str(self.bindir / "pg_ctl"), "start", "-D", str(self.data), "-l", str(self.log),
                            "-w", "-t", str(int(_START_TIMEOUT)), "-o", options],
             "pg_ctl start", log=self.log, timeout=_START_TIMEOUT + 10, cwd=self.tmp)

    def start(self) -> None:
        """Start the stopped server again on its port; returns once it accepts connections."""
        self._pg_ctl_start()
        _wait_postgres_ready(self.bindir, self.tmp, self.port, self.log)

    def stop(self, mode: str = "fast") -> None:
        """Stop the server (``mode`` as ``pg_ctl stop -m``: "smart", "fast" or "immediate",
        the last one a crash: no checkpoint, every connection cut); returns once it is down."""
        _run(self.prefix + [str(self.bindir / "pg_ctl"), "stop", "-D", str(self.data), "-m", mode,
                            "-w", "-t", str(int(_STOP_TIMEOUT))],
             "pg_ctl stop", log=self.log, timeout=_STOP_TIMEOUT + 10, cwd=self.tmp)


@contextlib.contextmanager
def postgres_cluster(database: str = DEFAULT_DATABASE, durable_commits: bool = False) -> Iterator[PostgresCluster]:
    """Start a throwaway PostgreSQL cluster of its own on a free loopback port (whatever
    ``VEMO_TEST_DATABASE_URL`` says), create ``database`` in it, yield it running, and
    remove the whole cluster on exit.

    The cluster trades durability for speed unless ``durable_commits`` is set: then every
    commit that returned survives a crash of the server (``stop("immediate")``)."""
    bindir = postgres_bindir()
    for tool in ("initdb", "pg_ctl"):
        if not (bindir / tool).exists():
            raise ServiceError(f"PostgreSQL binary {bindir / tool} is missing")

    # PostgreSQL refuses to run as root: as root, the cluster belongs to the postgres user.
    as_root = os.geteuid() == 0
    prefix: list[str] = []
    tmp_parent = None
    if as_root:
        try:
            owner = pwd.getpwnam("postgres")
        except KeyError:
            raise ServiceError("running as root but there is no 'postgres' user to run PostgreSQL as") from None
        runuser = shutil.which("runuser")
        if runuser is None:
            raise ServiceError("running as root but 'runuser' is missing (package util-linux)")
        prefix = [runuser, "-u", "postgres", "--"]
        # $TMPDIR may sit somewhere the postgres user cannot reach; /tmp it can.
        tmp_parent = "/tmp"

    cluster = PostgresCluster(bindir, Path(tempfile.mkdtemp(prefix="vemo-pg-", dir=tmp_parent)), prefix, database,
                              durable_commits)
    tmp, data, log = cluster.tmp, cluster.data, cluster.log
    try:
        data.mkdir(mode=0o700)
        log.touch()
        if as_root:
            for path in (tmp, data, log):
                os.chown(path, owner.pw_uid, owner.pw_gid)
        _run(prefix + [str(bindir / "initdb"), "-D", str(data), "-A", "trust", "-U", "postgres",
                       "-E", "UTF8", "--no-sync"],
             "initdb", cwd=tmp)

        _start_on_a_free_port(cluster, cluster._pg_ctl_start, log)

        _wait_postgres_ready(bindir, tmp, cluster.port, log)
        _run(prefix + [str(bindir / "createdb"), "-h", "127.0.0.1", "-p", str(cluster.port),
                       "-U", "postgres", database],
             f"createdb {database}", log=log, cwd=tmp)
        yield cluster
    finally:
        try:
            # Also stops a server whose start timed out half-way.
            if cluster.running:
                cluster.stop("immediate")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


def _wait_postgres_ready(bindir: Path, sockdir: Path, port: int, log: Path) -> None:
    """pg_ctl -w already waited; this also proves the TCP listener answers."""
    pg_isready = bindir / "pg_isready"
    deadline = time.monotonic() + _START_TIMEOUT
    while True:
        ready = False
        if pg_isready.exists():
            ready = subprocess.run([str(pg_isready), "-q", "-h", "127.0.0.1", "-p", str(port)],
                                   stdin=subprocess.DEVNULL, timeout=10,
                                   env=_server_env()).returncode == 0
        else:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", port), timeout=1):
                ready = True
        if ready:
            return
        if time.monotonic() > deadline:
            raise ServiceError(f"PostgreSQL on 127.0.0.1:{port} not ready after {_START_TIMEOUT:.0f} s"
                               f"\n--- server log ---\n{_log_tail(log)}")
        time.sleep(0.1)


# ------------------------------------------------------------------------------ Redis


def parse_redis_url(url: str) -> tuple[str, int, int]:
    """Split ``redis://host:port/db`` into ``(host, port, db)`` (defaults 127.0.0.1, 6379, 0)."""
    parts = urlsplit(url)
    if parts.scheme not in ("redis", ""):
        raise ServiceError(f"{REDIS_URL_ENV} must look like redis://host:port/db, got scheme {parts.scheme!r}")
    db_text = parts.path.strip("/") or "0"
    if not db_text.isdigit():
        raise ServiceError(f"{REDIS_URL_ENV}: database must be a number, got {db_text!r}")
    return parts.hostname or "127.0.0.1", parts.port or 6379, int(db_text)


def _redis_ping(host: str, port: int) -> bool:
    try:
        with socket.create_connection((host, port), timeout=1) as sock:
            sock.sendall(b"PING\r\n")
            return sock.recv(64).startswith(b"+PONG")
    except OSError:
        return False


class RedisServer:
    """A running throwaway Redis server (see ``restartable_redis``) that its user may stop
    and start again on the same port. It keeps nothing on disk, so it always starts empty."""

    def __init__(self, binary: str, tmp: Path):
        self.binary = binary
        self.tmp = tmp
        self.log = tmp / "server.log"
        self.host = "127.0.0.1"
        self.port = 0
        self.proc: subprocess.Popen | None = None

    @property
    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def start(self) -> None:
        """Start the server on its port; returns once it answers PING."""
        with self.log.open("ab") as out:
            self.proc = subprocess.Popen(
                [self.binary, "--port", str(self.port), "--bind", self.host, "--save", "",
                 "--appendonly", "no", "--daemonize", "no", "--dir", str(self.tmp)],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=self.tmp,
                env=_server_env(),
            )
        deadline = time.monotonic() + _START_TIMEOUT
        while self.proc.poll() is None and not _redis_ping(self.host, self.port):
            if time.monotonic() > deadline:
                raise ServiceError(f"redis-server on {self.host}:{self.port} did not answer PING "
                                   f"within {_START_TIMEOUT:.0f} s"
                                   f"\n--- server log ---\n{_log_tail(self.log)}")
            time.sleep(0.05)
        if self.proc.poll() is not None:
            raise ServiceError(f"redis-server exited with code {self.proc.returncode}"
                               f"\n--- server log ---\n{_log_tail(self.log)}")

    def stop(self) -> None:
        """Stop the server; what it held is gone. Returns once the process has ended."""
        if not self.running:
            return
        self.proc.terminate()
        try:
            self.proc.wait(timeout=_STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def restart(self) -> None:
        """Stop the server and start it again, empty, on the same port."""
        self.stop()
        self.start()


@contextlib.contextmanager
def restartable_redis() -> Iterator[RedisServer]:
    """Start a throwaway Redis server of its own on a free loopback port (whatever
    ``VEMO_TEST_REDIS_URL`` says), with persistence off, yield it running, and stop it and
    remove its directory on exit."""
    binary = shutil.which("redis-server")
    if binary is None:
        raise ServiceError(f"redis-server not found on PATH (install the 'redis-server' package, "
                           f"or set {REDIS_URL_ENV})")
    server = RedisServer(binary, Path(tempfile.mkdtemp(prefix="vemo-redis-")))
    try:
        _start_on_a_free_port(server, server.start, server.log)
        yield server
    finally:
        server.stop()
        shutil.rmtree(server.tmp, ignore_errors=True)


@contextlib.contextmanager
def redis() -> Iterator[tuple[str, int]]:
    """Yield ``(host, port)`` of a Redis server.

    With ``VEMO_TEST_REDIS_URL`` set, yield its host and port and start nothing. Otherwise
    run a throwaway server (``restartable_redis``) and stop it on exit.
    """
    url = os.environ.get(REDIS_URL_ENV)
    if url:
        host, port, _db = parse_redis_url(url)
        yield host, port
        return
    with restartable_redis() as server:
        yield server.host, server.port
