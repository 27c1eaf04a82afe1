"""Encryption of stored secrets: the stored format (checked with cryptography directly),
the process-wide instance and its lock, failures, and that no secret reaches a message."""

from __future__ import annotations

import base64
import binascii
import hashlib
import json
import logging
import math
import threading
import time
from collections import OrderedDict

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from vemo_core.authentication.security import EncryptionManager

LOGGER = "vemo_core.authentication.security.encryption_manager"
PASSWORD = b"correct-horse-battery-staple"
SALT = b"pepper-and-salt-1234"
SECRET = "sk-live-credential-5150"
MISSING = "VEMO_AUTH_ENCRYPTION_PASSWORD and VEMO_AUTH_ENCRYPTION_SALT are required"
INVALID = "Invalid base32 encoding in password or salt: "
INFO = "Using PBKDF2-derived key from base32-encoded password and salt for auth encryption"


def b32(raw: bytes) -> str:
    return base64.b32encode(raw).decode()


def derive(password: bytes = PASSWORD, salt: bytes = SALT) -> bytes:
    """The key, derived without the cryptography package."""
    return hashlib.pbkdf2_hmac("sha256", password, salt, 100000, 32)


# Texts that must never show in a message or a log line.
FORBIDDEN = [PASSWORD.decode(), SALT.decode(), b32(PASSWORD), b32(SALT), SECRET]


def assert_no_secret(*texts: str) -> None:
    for text in texts:
        for secret in FORBIDDEN + [derive().hex(), repr(derive())]:
            assert secret not in text


def messages(caplog) -> list[tuple[int, str]]:
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def encryption_env(monkeypatch):
    """Both variables set and no instance; the instance is forgotten again afterwards.

    `_reset_singleton` is the documented way to start over: the next construction
    derives the key from the variables as they are then.
    """
    monkeypatch.setenv("VEMO_AUTH_ENCRYPTION_PASSWORD", b32(PASSWORD))
    monkeypatch.setenv("VEMO_AUTH_ENCRYPTION_SALT", b32(SALT))
    EncryptionManager._reset_singleton()
    yield monkeypatch
    EncryptionManager._reset_singleton()


@pytest.fixture
def manager(encryption_env, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    created = EncryptionManager()
    caplog.clear()
    return created


# ------------------------------------------------------------------------------- format


def test_a_blob_decrypts_with_cryptography_under_an_independently_derived_key(manager):
    blob = manager.encrypt(SECRET)
    raw = base64.urlsafe_b64decode(blob)
    assert len(raw) == 12 + len(SECRET) + 16
    assert AESGCM(derive()).decrypt(raw[:12], raw[12:], None) == SECRET.encode()
    assert manager._key == derive()


def test_a_blob_made_by_cryptography_decrypts(manager):
    nonce = bytes(range(12))
    sealed = AESGCM(derive()).encrypt(nonce, "päss wörd".encode(), None)
    assert manager.decrypt(base64.urlsafe_b64encode(nonce + sealed).decode()) == "päss wörd"


@pytest.mark.parametrize("text", ["x", "é", "ab", "abc", "x" * 100, "☃" * 7])
def test_blob_length_and_alphabet(manager, text):
    size = len(text.encode())
    blob = manager.encrypt(text)
    assert len(blob) == 4 * math.ceil((28 + size) / 3)
    assert len(base64.urlsafe_b64decode(blob)) == 28 + size
    assert set(blob) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=")
    assert manager.decrypt(blob) == text
    if size == 1:
        assert len(blob) == 40 and blob.endswith("=")


def test_every_encryption_takes_a_fresh_nonce(manager):
    blobs = [manager.encrypt(SECRET) for _ in range(50)]
    assert len({base64.urlsafe_b64decode(b)[:12] for b in blobs}) == 50
    assert {manager.decrypt(b) for b in blobs} == {SECRET}


def test_dictionaries_are_stored_as_sorted_json(manager):
    one = {"b": 1, "a": {"z": [1, {"y": 2, "x": "é"}], "c": None}}
    two = OrderedDict([("a", {"c": None, "z": [1, {"x": "é", "y": 2}]}), ("b", 1)])
    expected = '{"a": {"c": null, "z": [1, {"x": "\\u00e9", "y": 2}]}, "b": 1}'
    assert manager.decrypt(manager.encrypt(one)) == expected
    assert manager.decrypt(manager.encrypt(two)) == expected
    assert json.loads(expected) == one


@pytest.mark.parametrize(("value", "text"), [(5, "5"), (["a"], "['a']"), (b"ab", "b'ab'")])
def test_other_values_are_stored_as_their_text(manager, value, text):
    assert manager.decrypt(manager.encrypt(value)) == text


def test_lenient_reading_of_the_stored_text(manager):
    blob = manager.encrypt(SECRET + "~~~???>>>")
    wrapped = "\n".join(blob[i:i + 10] for i in range(0, len(blob), 10))
    assert manager.decrypt(wrapped) == SECRET + "~~~???>>>"
    standard = blob.replace("-", "+").replace("_", "/")
    assert manager.decrypt(standard) == SECRET + "~~~???>>>"


class Unreadable:
    def __getattr__(self, name):
        raise AssertionError(f"the cipher was used: {name}")


@pytest.mark.parametrize("value", [None, "", {}, 0, []])
def test_empty_values_bypass_the_cipher(manager, caplog, value):
    manager._cipher = Unreadable()
    assert manager.encrypt(value) == ""
    if value in (None, ""):
        assert manager.decrypt(value) == ""
    assert messages(caplog) == []


# ----------------------------------------------------------------------------- failures


def tamper(blob: str, index: int) -> str:
    raw = bytearray(base64.urlsafe_b64decode(blob))
    raw[index] ^= 0x01
    return base64.urlsafe_b64encode(bytes(raw)).decode()


def other_key_blob(text: str) -> str:
    nonce = b"\x00" * 12
    sealed = AESGCM(derive(salt=b"another-salt")).encrypt(nonce, text.encode(), None)
    return base64.urlsafe_b64encode(nonce + sealed).decode()


def not_utf8_blob() -> str:
    nonce = b"\x01" * 12
    return base64.urlsafe_b64encode(nonce + AESGCM(derive()).encrypt(nonce, b"\xff\xfe", None)).decode()


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda blob: tamper(blob, 0), InvalidTag),  # nonce
        (lambda blob: tamper(blob, 14), InvalidTag),  # ciphertext
        (lambda blob: tamper(blob, -1), InvalidTag),  # tag
        (lambda blob: other_key_blob(SECRET), InvalidTag),
        (lambda blob: blob.rstrip("="), binascii.Error),
        (lambda blob: blob[:-1], binascii.Error),
        (lambda blob: blob[:-5], binascii.Error),
        (lambda blob: "AAAA", Exception),  # fewer than 28 bytes
        (lambda blob: base64.urlsafe_b64encode(bytes(27)).decode(), InvalidTag),
        (lambda blob: not_utf8_blob(), UnicodeDecodeError),
        (lambda blob: blob.encode(), AttributeError),  # not text
    ],
)
def test_decrypt_failures_log_once_and_reraise(manager, caplog, make, error):
    blob = manager.encrypt(SECRET + "!")
    assert blob.endswith("==")
    bad = make(blob)
    with pytest.raises(error) as excinfo:
        manager.decrypt(bad)
    assert messages(caplog) == [(logging.ERROR, f"Failed to decrypt auth data: {excinfo.value}")]
    assert_no_secret(str(excinfo.value), caplog.text)


class Boom(Exception):
    pass


class BadStr:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc

    def encode(self, encoding):
        raise self.exc


@pytest.mark.parametrize(
    ("value", "error"),
    [
        ({"token": SECRET, "when": object()}, TypeError),  # not serialisable
        ({"token": SECRET, 1: "x"}, TypeError),  # keys that cannot be sorted
        (SECRET + "\ud800", UnicodeEncodeError),
    ],
)
def test_encrypt_failures_log_once_and_reraise(manager, caplog, value, error):
    with pytest.raises(error) as excinfo:
        manager.encrypt(value)
    assert messages(caplog) == [(logging.ERROR, f"Failed to encrypt auth data: {excinfo.value}")]
    assert_no_secret(str(excinfo.value), caplog.text)


@pytest.mark.parametrize("text", ["no luck", "no \ud800 luck"])  # a lone surrogate stays as it is
@pytest.mark.parametrize("operation", ["encrypt", "decrypt"])
def test_the_same_exception_is_reraised_and_only_ordinary_ones_are_logged(manager, caplog, operation,
                                                                          text):
    err = Boom(text)
    with pytest.raises(Boom) as excinfo:
        getattr(manager, operation)(BadStr(err))
    assert excinfo.value is err
    assert messages(caplog) == [(logging.ERROR, f"Failed to {operation} auth data: {text}")]

    caplog.clear()
    with pytest.raises(KeyboardInterrupt):
        getattr(manager, operation)(BadStr(KeyboardInterrupt()))
    assert messages(caplog) == []


def test_a_decoder_error_text_with_lone_surrogates_is_kept(encryption_env, monkeypatch):
    from vemo_core.authentication.security import encryption_manager

    class Decoder:
        @staticmethod
        def b32decode(text):
            raise ValueError("bad \udcff text")

    monkeypatch.setattr(encryption_manager, "base64", Decoder)
    with pytest.raises(ValueError) as excinfo:
        EncryptionManager()
    assert str(excinfo.value) == INVALID + "bad \udcff text"
    assert str(excinfo.value.__cause__) == "bad \udcff text"


def test_a_failing_truth_test_is_not_logged(manager, caplog):
    class NoTruth:
        def __bool__(self):
            raise Boom("truth")

    for operation in (manager.encrypt, manager.decrypt):
        with pytest.raises(Boom):
            operation(NoTruth())
    assert messages(caplog) == []


# ------------------------------------------------------------------------- construction


@pytest.mark.parametrize(
    ("password", "salt"),
    [(None, "SALT"), ("PASSWORD", None), ("", "SALT"), ("PASSWORD", ""), (None, None)],
)
def test_missing_variables_fail_and_the_next_construction_retries(encryption_env, caplog, password, salt):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    for name, value in (("VEMO_AUTH_ENCRYPTION_PASSWORD", password), ("VEMO_AUTH_ENCRYPTION_SALT", salt)):
        if value is None:
            encryption_env.delenv(name)
        elif value == "":
            encryption_env.setenv(name, "")
    with pytest.raises(ValueError) as excinfo:
        EncryptionManager()
    assert str(excinfo.value) == MISSING
    failed = EncryptionManager._instance
    assert failed is not None and failed._initialized is False and not hasattr(failed, "_key")
    assert not EncryptionManager._lock.locked()
    assert messages(caplog) == []

    encryption_env.setenv("VEMO_AUTH_ENCRYPTION_PASSWORD", b32(PASSWORD))
    encryption_env.setenv("VEMO_AUTH_ENCRYPTION_SALT", b32(SALT))
    manager = EncryptionManager()
    assert manager is failed and manager._key == derive()
    assert EncryptionManager() is manager


@pytest.mark.parametrize(
    "text",
    [
        b32(PASSWORD).lower(),
        b32(PASSWORD)[:8] + " " + b32(PASSWORD)[8:],
        "0" * 8,
        "ABCDEFG9",
        b32(PASSWORD).rstrip("="),
        "ÄBCDEFGH",
    ],
)
@pytest.mark.parametrize("variable", ["VEMO_AUTH_ENCRYPTION_PASSWORD", "VEMO_AUTH_ENCRYPTION_SALT"])
def test_invalid_base32_fails_with_the_decoders_error_as_cause(encryption_env, caplog, variable, text):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    encryption_env.setenv(variable, text)
    with pytest.raises(ValueError) as excinfo:
        EncryptionManager()
    cause = excinfo.value.__cause__
    assert isinstance(cause, ValueError)  # binascii.Error, or ValueError for non-ASCII text
    assert str(excinfo.value) == INVALID + str(cause)
    assert messages(caplog) == []
    assert_no_secret(str(excinfo.value), str(cause))
    assert text not in str(excinfo.value)
    assert EncryptionManager._instance._initialized is False


def test_construction_logs_once_and_a_reset_derives_again(encryption_env, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    first = EncryptionManager()
    assert EncryptionManager() is first and EncryptionManager() is first
    assert messages(caplog) == [(logging.INFO, INFO)]
    old_blob = first.encrypt(SECRET)

    # Once ready, the manager does not read the environment again.
    encryption_env.setenv("VEMO_AUTH_ENCRYPTION_SALT", b32(b"another-salt"))
    assert EncryptionManager()._key == derive()

    EncryptionManager._reset_singleton()
    assert EncryptionManager._instance is None and EncryptionManager._initialized is False
    second = EncryptionManager()
    assert second is not first
    assert second._key == derive(salt=b"another-salt")
    assert messages(caplog) == [(logging.INFO, INFO), (logging.INFO, INFO)]
    assert first.decrypt(old_blob) == SECRET
    with pytest.raises(InvalidTag):
        second.decrypt(old_blob)
    assert_no_secret(caplog.text)


def test_class_shape(encryption_env):
    assert (EncryptionManager.MINIMUM_KEY_LENGTH, EncryptionManager.MINIMUM_ITERATIONS) == (32, 100000)
    assert isinstance(EncryptionManager._lock, type(threading.Lock()))
    with pytest.raises(TypeError):
        EncryptionManager("key")


# -------------------------------------------------------------------------- concurrency


def run_together(count: int, target):
    barrier = threading.Barrier(count)
    results: list = [None] * count

    def worker(i):
        barrier.wait()
        try:
            results[i] = target()
        except Exception as exc:  # noqa: BLE001 - collected for the assertions
            results[i] = exc

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def slow_counting_get_key(monkeypatch, calls):
    original = EncryptionManager._get_key

    def get_key(self):
        calls.append(threading.get_ident())
        time.sleep(0.05)  # widen the window in which other threads arrive
        return original(self)

    monkeypatch.setattr(EncryptionManager, "_get_key", get_key)


def test_concurrent_first_constructions_derive_once(encryption_env, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    calls: list = []
    slow_counting_get_key(encryption_env, calls)
    results = run_together(8, EncryptionManager)
    assert all(r is results[0] for r in results)
    assert isinstance(results[0], EncryptionManager)
    assert len(calls) == 1
    assert messages(caplog) == [(logging.INFO, INFO)]


def test_concurrent_constructions_each_retry_a_failed_derivation(encryption_env):
    encryption_env.delenv("VEMO_AUTH_ENCRYPTION_SALT")
    calls: list = []
    slow_counting_get_key(encryption_env, calls)
    results = run_together(4, EncryptionManager)
    assert all(isinstance(r, ValueError) and str(r) == MISSING for r in results)
    assert len(calls) == 4
    assert not EncryptionManager._lock.locked()


def test_one_manager_serves_many_threads(manager):
    def round_trip():
        return all(manager.decrypt(manager.encrypt(f"{SECRET}-{i}")) == f"{SECRET}-{i}" for i in range(200))

    assert run_together(8, round_trip) == [True] * 8


# ---------------------------------------------------------------------------- processes


def test_processes_with_the_same_variables_share_blobs(run_python):
    env = {"VEMO_AUTH_ENCRYPTION_PASSWORD": b32(PASSWORD), "VEMO_AUTH_ENCRYPTION_SALT": b32(SALT)}
    prefix = "from vemo_core.authentication.security import EncryptionManager as E\n"
    made = run_python(prefix + f"print(E().encrypt({SECRET!r}))", env=env)
    assert made.returncode == 0, made.stderr
    blob = made.stdout.strip()

    read = run_python(prefix + f"print(E().decrypt({blob!r}))", env=env)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == SECRET

    other = dict(env, VEMO_AUTH_ENCRYPTION_SALT=b32(b"another-salt"))
    refused = run_python(prefix + f"print(E().decrypt({blob!r}))", env=other)
    assert refused.returncode != 0
    assert "InvalidTag" in refused.stderr
    assert "Failed to decrypt auth data: " in refused.stderr  # logging's last-resort handler
    assert_no_secret(refused.stderr, made.stderr)
