"""ClientHelper: secrets, the API key format, and parsing, where every failure is an
InvalidClientException worded as the documented message or the underlying error."""

from __future__ import annotations

import base64
import binascii
import inspect
import re
import uuid

import pytest
from hypothesis import given
from hypothesis import strategies as st

from vemo_core.authentication.client.helper import helper as helper_module
from vemo_core.authentication.client.helper.helper import ClientHelper
from vemo_core.authentication.client.repository.models import ClientBasic, ClientModel
from vemo_core.exception import InvalidClientException

PREFIX = "sk-client-"
CLIENT_ID = uuid.UUID("5f0c4a3e-2b1d-4c8e-9a7f-6e5d4c3b2a19")
SECRET = "Zm9vYmFyYmF6cXV4LTEyMzQ1Njc4OTBfYWJjZGVmZ2g"


def segment(value) -> str:
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().rstrip("=")


def reference_build(client) -> str:
    return PREFIX + ".".join([segment(client.id), segment(client.name), client.secret])


def reference_parse(api_key):
    """The documented parse in plain Python, for comparing outcomes."""
    try:
        segments = api_key[len(PREFIX):].split(".")
        if len(segments) < 3:
            raise InvalidClientException("Invalid API Key.")
        id_text = base64.urlsafe_b64decode(segments[0] + "=" * (4 - len(segments[0]) % 4)).decode("utf-8")
        name = base64.urlsafe_b64decode(segments[1] + "=" * (4 - len(segments[1]) % 4)).decode("utf-8")
        return ClientBasic(id=uuid.UUID(id_text), name=name, secret=segments[2])
    except InvalidClientException:
        raise
    except Exception as e:
        raise InvalidClientException(str(e)) from e


def outcome(fn, key):
    try:
        client = fn(key)
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return ("error", type(exc), str(exc), type(exc.__cause__))
    return ("ok", client.id, client.name, client.secret, client.can_get_integrations)


@pytest.fixture
def helper():
    return ClientHelper()


def test_class_attributes_and_signatures():
    assert ClientHelper.__doc__ == "Client helper functions."
    assert (ClientHelper.API_KEY_PREFIX, ClientHelper.API_KEY_LENGTH, ClientHelper.DELIMITER) == (
        "sk-client-", 32, ".")
    assert ClientHelper.__bases__ == (object,)
    assert str(inspect.signature(ClientHelper.to_client)).startswith("(self, api_key: str)")
    assert inspect.signature(ClientHelper.build_api_key).parameters["client"].annotation is ClientBasic
    # The package root holds only its docstring.
    import vemo_core.authentication.client.helper as package

    assert package.__doc__ == "Client helpers."
    assert not hasattr(package, "ClientHelper")


def test_generate_secret_is_43_url_safe_characters_and_fresh(helper):
    first, second = helper.generate_secret(), helper.generate_secret()
    assert first != second
    for secret in (first, second):
        assert re.fullmatch(r"[A-Za-z0-9_-]{43}", secret)


@pytest.mark.parametrize("name", ["alpha", "", "my.client.name", "名前 ü", " spaced ", "a" * 300])
def test_build_then_parse_round_trips(helper, name):
    secret = helper.generate_secret()
    client = ClientModel(id=CLIENT_ID, name=name, secret=secret, is_active=True,
                         can_get_integrations=True)
    key = helper.build_api_key(client)
    assert key == reference_build(client)
    assert key.isascii() and key.count(".") == 2
    assert len(key) == 103 + len(segment(name))
    parsed = helper.to_client(key)
    assert type(parsed) is ClientBasic
    assert (parsed.id, parsed.name, parsed.secret) == (CLIENT_ID, name, secret)
    assert parsed.can_get_integrations is False  # never taken from the key
    assert helper.build_api_key(client) == key  # a pure function of id, name and secret


def test_parsed_id_is_an_ordinary_uuid(helper):
    parsed = helper.to_client(reference_build(ClientBasic(id=CLIENT_ID, name="n", secret=SECRET)))
    assert type(parsed.id) is uuid.UUID
    assert parsed.id == CLIENT_ID and hash(parsed.id) == hash(CLIENT_ID)
    assert parsed.id.is_safe is uuid.SafeUUID.unknown
    assert parsed.id.version == CLIENT_ID.version
    with pytest.raises(TypeError):
        parsed.id.int = 5  # immutable like any UUID


def test_any_ten_characters_stand_for_the_prefix_and_extra_segments_are_ignored(helper):
    genuine = reference_build(ClientBasic(id=CLIENT_ID, name="n.x", secret=SECRET))
    body = genuine[len(PREFIX):]
    for key in ("XXXXXXXXXX" + body, "sk-client_" + body, genuine + ".fourth", genuine + ".."):
        parsed = helper.to_client(key)
        assert (parsed.id, parsed.secret) == (CLIENT_ID, SECRET)


def test_uuid_spellings_other_than_canonical_are_read_by_the_uuid_constructor(helper):
    for text in (CLIENT_ID.hex, str(CLIENT_ID).upper(), "{%s}" % CLIENT_ID, "urn:uuid:%s" % CLIENT_ID):
        key = f"{PREFIX}{segment(text)}.{segment('n')}.{SECRET}"
        assert helper.to_client(key).id == CLIENT_ID


def _key(id_part: str, name_part: str = segment("name"), secret: str = SECRET) -> str:
    return f"{PREFIX}{id_part}.{name_part}.{secret}"


# Every malformed key, with the exception's message and the class of its cause
# (None: the parser's own "Invalid API Key.", not chained).
MALFORMED = [
    ("empty", "", "Invalid API Key.", None),
    ("too short", "sk-client", "Invalid API Key.", None),
    ("prefix only", "sk-client-", "Invalid API Key.", None),
    ("one segment", PREFIX + segment(CLIENT_ID), "Invalid API Key.", None),
    ("two segments", PREFIX + segment(CLIENT_ID) + "." + SECRET, "Invalid API Key.", None),
    ("delimiters only", "sk-client-..", "badly formed hexadecimal UUID string", ValueError),
    ("empty id segment", _key(""), "badly formed hexadecimal UUID string", ValueError),
    ("id segment of one character", _key("A"),
     "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a "
     "multiple of 4", binascii.Error),
    ("name segment of five characters", _key(segment(CLIENT_ID), "abcde"),
     "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
     "multiple of 4", binascii.Error),
    ("non-ASCII id segment", _key("é" + segment(CLIENT_ID)[1:]),
     "string argument should contain only ASCII characters", ValueError),
    ("non-ASCII name segment", _key(segment(CLIENT_ID), "bmFtZQé"),
     "string argument should contain only ASCII characters", ValueError),
    ("id not UTF-8", _key("_w"),
     "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", UnicodeDecodeError),
    ("name not UTF-8", _key(segment(CLIENT_ID), "gICA"),
     "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte", UnicodeDecodeError),
    ("id is not a UUID", _key(segment("not-a-uuid")), "badly formed hexadecimal UUID string", ValueError),
    ("id of 32 non-hex characters", _key(segment("z" * 32)),
     "invalid literal for int() with base 16: '" + "z" * 32 + "'", ValueError),
    ("id one digit short", _key(segment(str(CLIENT_ID)[:-1])), "badly formed hexadecimal UUID string",
     ValueError),
    ("None", None, "'NoneType' object is not subscriptable", TypeError),
    ("an integer", 12345, "'int' object is not subscriptable", TypeError),
    ("bytes", _key(segment(CLIENT_ID)).encode(), "a bytes-like object is required, not 'str'", TypeError),
    ("a list", ["sk-client-", "x"], "'list' object has no attribute 'split'", AttributeError),
]


class Exploding:
    """A host object whose slicing raises."""

    def __init__(self, error):
        self.error = error

    def __getitem__(self, item):
        raise self.error


def test_errors_of_host_objects_are_wrapped_and_interrupts_pass(helper):
    with pytest.raises(InvalidClientException) as info:
        helper.to_client(Exploding(RuntimeError("boom")))
    assert str(info.value) == "boom" and type(info.value.__cause__) is RuntimeError
    interrupt = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        helper.to_client(Exploding(interrupt))
    assert info.value is interrupt


@pytest.mark.parametrize(("case", "key", "message", "cause"), MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_keys_raise_invalid_client_exception(helper, case, key, message, cause):
    with pytest.raises(Exception) as info:
        helper.to_client(key)
    exc = info.value
    assert type(exc) is InvalidClientException, case
    assert str(exc) == message
    assert exc.status_code == 404
    if cause is None:
        assert exc.__cause__ is None
    else:
        assert type(exc.__cause__) is cause
    assert outcome(helper.to_client, key) == outcome(reference_parse, key)


def test_too_few_segments_raises_the_segmentizer_exception_itself(helper):
    raised = []

    class Spy(ClientHelper):
        def _segmentize(self, api_key):
            try:
                return super()._segmentize(api_key)
            except InvalidClientException as exc:
                raised.append(exc)
                raise

    with pytest.raises(InvalidClientException) as info:
        Spy().to_client("sk-client-a.b")
    assert info.value is raised[0]
    assert info.value.__cause__ is None


def test_segmentize_keeps_every_piece(helper):
    assert helper._segmentize("sk-client-..") == ["", "", ""]
    assert helper._segmentize("0123456789a.b.c.d") == ["a", "b", "c", "d"]
    with pytest.raises(InvalidClientException, match="^Invalid API Key.$"):
        helper._segmentize("0123456789a.b")


def test_nothing_is_trimmed(helper):
    key = reference_build(ClientBasic(id=CLIENT_ID, name="n", secret=SECRET)) + "\n"
    assert helper.to_client(key).secret == SECRET + "\n"


def test_build_api_key_lets_errors_through(helper):
    class Holder:
        id = CLIENT_ID
        name = "n"
        secret = None

    with pytest.raises(TypeError, match="sequence item 2"):
        helper.build_api_key(Holder())
    Holder.secret, Holder.name = SECRET, "\ud800"
    with pytest.raises(UnicodeEncodeError):
        helper.build_api_key(Holder())
    # A non-ASCII secret is joined as it is.
    Holder.name, Holder.secret = "n", "sécret"
    assert helper.build_api_key(Holder()) == f"{PREFIX}{segment(CLIENT_ID)}.{segment('n')}.sécret"


def test_subclass_attributes_and_collaborators_are_read_at_call_time(helper, monkeypatch):
    class Colon(ClientHelper):
        API_KEY_PREFIX = "key:"
        DELIMITER = ":"

    client = ClientBasic(id=CLIENT_ID, name="a.b", secret=SECRET)
    key = Colon().build_api_key(client)
    assert key == f"key:{segment(CLIENT_ID)}:{segment('a.b')}:{SECRET}"
    assert Colon().to_client(key).name == "a.b"

    seen = []
    monkeypatch.setattr(helper_module, "decode_base64", lambda text: seen.append(text) or str(CLIENT_ID))
    assert helper.to_client("sk-client-x.y.z").id == CLIENT_ID
    assert seen == ["x", "y"]

    class HostUUID(uuid.UUID):
        pass

    monkeypatch.setattr(helper_module, "UUID", HostUUID)
    assert type(helper.to_client("sk-client-x.y.z").id) is HostUUID


def test_str_subclass_key_is_cut_by_its_own_operations(helper):
    class Key(str):
        def __getitem__(self, item):
            return Key(str.__getitem__(self, item))

        def split(self, sep=None, maxsplit=-1):
            return [Key(p) for p in str.split(self, sep, maxsplit)][:3]

    genuine = reference_build(ClientBasic(id=CLIENT_ID, name="n", secret=SECRET))
    assert helper.to_client(Key(genuine + ".x.y")).id == CLIENT_ID


key_pieces = st.one_of(
    st.just(segment(CLIENT_ID)),
    st.just(segment("name")),
    st.just(SECRET),
    st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=+/", max_size=60),
    st.text(max_size=20),
)


@given(st.text(max_size=14), st.lists(key_pieces, max_size=5))
def test_any_text_parses_as_the_plain_algorithm_does(prefix, pieces):
    key = prefix + ".".join(pieces)
    assert outcome(ClientHelper().to_client, key) == outcome(reference_parse, key)


def test_patched_constructors_are_honoured(helper, monkeypatch):
    key = reference_build(ClientBasic(id=CLIENT_ID, name="n", secret=SECRET))
    calls = []
    original_init = ClientBasic.__init__

    def counting_init(self, **data):
        calls.append(data)
        original_init(self, **data)

    monkeypatch.setattr(ClientBasic, "__init__", counting_init)
    assert helper.to_client(key).id == CLIENT_ID
    assert calls == [{"id": CLIENT_ID, "name": "n", "secret": SECRET}]

    made = []
    original_uuid_init = uuid.UUID.__init__

    def counting_uuid_init(self, *args, **kwargs):
        made.append(args)
        original_uuid_init(self, *args, **kwargs)

    monkeypatch.setattr(uuid.UUID, "__init__", counting_uuid_init)
    assert helper.to_client(key).id == CLIENT_ID
    assert made == [(str(CLIENT_ID),)]

    class Verbose(ClientHelper):
        def _segmentize(self, api_key):
            calls.append("segmentize")
            return super()._segmentize(api_key)

    Verbose().to_client(key)
    assert calls[-2:] == ["segmentize", {"id": CLIENT_ID, "name": "n", "secret": SECRET}]
