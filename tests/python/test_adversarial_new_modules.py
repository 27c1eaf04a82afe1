"""Adversarial input against the key parsers and the regex masking handler: text with
lone surrogates, NUL and wide characters, str subclasses, values that are no text, and
threads that alternate a plain and a customised handler.

Each call must end as the plain Python algorithm ends: the same result, or the same
error class and text."""

from __future__ import annotations

import base64
import enum
import re
import sys
import threading
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vemo_core.authentication.client.helper.helper import ClientHelper
from vemo_core.authentication.common.base64_helper import encode_base64
from vemo_core.authentication.user.helper.helper import UserHelper
from vemo_core.exception import InvalidClientException, UnauthorizedException
from vemo_core.logger.regex_pii_logger_handler import RegexLoggerHandler

# ------------------------------------------------------------------------- key parsing


def _decode(segment):
    return base64.urlsafe_b64decode(segment + "=" * (4 - len(segment) % 4)).decode("utf-8")


def _parse(key, prefix_length, refusal):
    """The key parsers' algorithm: (id, name, secret), or the text of the refusal."""
    try:
        pieces = key[prefix_length:].split(".")
        if len(pieces) < 3:
            return ("refused", refusal)
        id_text, name = _decode(pieces[0]), _decode(pieces[1])
        return ("parsed", uuid.UUID(id_text), name, pieces[2])
    except Exception as exc:  # noqa: BLE001 - the parsers turn every failure into text
        return ("refused", str(exc))


def client_outcome(key):
    try:
        client = ClientHelper().to_client(key)
    except InvalidClientException as exc:
        return ("refused", str(exc))
    return ("parsed", client.id, client.name, client.secret)


def user_outcome(key):
    try:
        user = UserHelper().to_user(key)
    except UnauthorizedException as exc:
        return ("refused", str(exc))
    return ("parsed", user.id, user.identifier, user.secret)


ID = uuid.UUID("12345678-1234-5678-1234-567812345678")
ID_SEGMENT = encode_base64(ID)


class Text(str):
    pass


class Key(enum.StrEnum):
    CLIENT = f"sk-client-{ID_SEGMENT}.{encode_base64('acme')}.secret"


ODD_CHARACTERS = ["\x00", ".", "=", "-", "_", "+", "/", "\u00e9", "\U0001f600"]
odd_text = st.text(st.one_of(
    st.characters(),  # lone surrogates included
    st.sampled_from([*ODD_CHARACTERS, "\ud800"]),
), max_size=30)
# Segments that encode some text: the text must be valid UTF-8, so no lone surrogate.
encodable_text = st.text(st.one_of(st.characters(exclude_categories=["Cs"]),
                                   st.sampled_from(ODD_CHARACTERS)), max_size=30)
segments = st.one_of(odd_text, encodable_text.map(encode_base64),
                     st.sampled_from([ID_SEGMENT, ID_SEGMENT + "=", encode_base64(f"{{{ID}}}"),
                                      encode_base64(str(ID).upper()), encode_base64(f"urn:uuid:{ID}")]))


@settings(max_examples=400)
@given(st.text(max_size=12), st.lists(segments, min_size=0, max_size=4),
       st.sampled_from([str, Text]))
def test_key_parsers_match_the_algorithm(prefix, pieces, kind):
    body = ".".join(pieces)
    client_key = kind(prefix[:10].ljust(10, "x") + body)
    user_key = kind(prefix[:8].ljust(8, "x") + body)
    assert client_outcome(client_key) == _parse(client_key, 10, "Invalid API Key.")
    assert user_outcome(user_key) == _parse(user_key, 8, "Invalid token.")


@pytest.mark.parametrize("key", [
    Key.CLIENT, Text(Key.CLIENT.value), Key.CLIENT.value + "\ud800", "\ud800" * 10 + Key.CLIENT[10:],
    Key.CLIENT.value + "." + "x" * (1 << 20), "sk-client-" + ID_SEGMENT + "." + "a" * (1 << 20) + ".s",
    None, 5, b"sk-client-" + ID_SEGMENT.encode() + b".YQ.s",
])
def test_client_keys_of_every_kind(key):
    assert client_outcome(key) == _parse(key, 10, "Invalid API Key.")


# ----------------------------------------------------------------- regex masking handler

class OwnEmail(RegexLoggerHandler):
    REGEX_EMAIL_ADDRESS = re.compile("zz")


def test_threads_alternating_plain_and_customised_handlers():
    # The plain handler masks natively and the subclass through `re`; the verdict on
    # which path a class takes must not leak between them when threads interleave.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    handlers = [RegexLoggerHandler(True), OwnEmail(True)]
    message = "zz ab@cd.com 081234567890 \ud800"
    expected = {RegexLoggerHandler: "zz ab******om 0812******7890 \ud800",
                OwnEmail: "zz******zz ab@cd.com 0812******7890 \ud800"}
    wrong = []

    def run(offset):
        for i in range(3000):
            handler = handlers[(i + offset) % 2]
            masked = handler.process_message_using_regex(message)
            if masked != expected[type(handler)]:
                wrong.append((type(handler).__name__, masked))
                return

    try:
        threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert wrong == []


# ------------------------------------------------------------------------- re-entrancy

REENTERING_REPOSITORY = """
import sys, uuid
from vemo_core.authentication.client.repository.base_repository import BaseRepository
from vemo_core.authentication.client.service.client_aware_service import ClientAwareService
from vemo_core.authentication.common.base64_helper import encode_base64

sys.setrecursionlimit(50000)
key = "sk-client-" + encode_base64(uuid.uuid4()) + "." + encode_base64("n") + ".s"

class Reentering(BaseRepository):
    def create_client(self, client): pass
    def get_client_list(self, *args, **kwargs): return []
    def update_client(self, *args, **kwargs): pass
    def get_client_by_id(self, client_id):
        return service.get_client_by_api_key(key)  # a host bug: endless re-entry

service = ClientAwareService(Reentering())
try:
    service.get_client_by_api_key(key)
except RecursionError:
    print("RecursionError")
"""


def test_endless_reentry_through_a_repository_is_a_recursion_error(run_python):
    # The interpreter's own callbacks (functools.reduce, say) raise RecursionError here.
    done = run_python(REENTERING_REPOSITORY)
    assert (done.returncode, done.stdout.strip()) == (0, "RecursionError"), done.stderr[-500:]
