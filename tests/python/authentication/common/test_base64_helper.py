"""Key-segment base64 helpers: URL-safe, unpadded, and decoded as leniently as the
interpreter's own decoder (checked against it)."""

from __future__ import annotations

import base64
import binascii
import enum
import uuid

import pytest
from hypothesis import given
from hypothesis import strategies as st

from vemo_core.authentication.common.base64_helper import decode_base64, encode_base64


def reference_encode(value) -> str:
    return base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().strip("=")


def reference_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (4 - len(text) % 4)).decode("utf-8")


def outcome(fn, value):
    """The result, or the class and text of the error, for comparing two implementations."""
    try:
        return ("ok", fn(value))
    except Exception as exc:  # noqa: BLE001 - every failure is compared
        return ("error", type(exc), str(exc))


@pytest.mark.parametrize(
    ("value", "encoded"),
    [
        ("", ""),
        ("a", "YQ"),
        ("ab", "YWI"),
        ("abc", "YWJj"),
        ("abcd", "YWJjZA"),
        ("é", "w6k"),  # one character, two UTF-8 bytes
        ("\xfb\xff", "w7vDvw"),
        ("??>", "Pz8-"),  # value 62
        ("???", "Pz8_"),  # value 63
        (5, "NQ"),
        (None, "Tm9uZQ"),
    ],
)
def test_encode_and_decode_round_trip(value, encoded):
    assert encode_base64(value) == encoded
    assert "=" not in encoded and "+" not in encoded and "/" not in encoded
    assert decode_base64(encoded) == str(value)


def test_uuid_encodes_its_hyphenated_text_in_48_characters():
    value = uuid.uuid4()
    encoded = encode_base64(value)
    assert len(encoded) == 48
    assert decode_base64(encoded) == str(value)


class LoudUUID(uuid.UUID):
    def __str__(self):
        return "loud"


def test_uuids_encode_whatever_their_str_is(monkeypatch):
    assert decode_base64(encode_base64(uuid.UUID(int=2**128 - 1))) == "ffffffff-ffff-ffff-ffff-ffffffffffff"
    assert decode_base64(encode_base64(uuid.UUID(int=0))) == "00000000-0000-0000-0000-000000000000"
    assert decode_base64(encode_base64(LoudUUID(int=5))) == "loud"
    odd = uuid.UUID(int=1)
    object.__setattr__(odd, "int", 2**130)  # beyond 128 bits: str() gives 33 digits
    assert encode_base64(odd) == reference_encode(odd)
    monkeypatch.setattr(uuid.UUID, "__str__", lambda self: "patched")
    assert decode_base64(encode_base64(uuid.uuid4())) == "patched"


@pytest.mark.parametrize(
    ("text", "decoded"),
    [
        ("YWJj=", "abc"),  # five characters: three more '=' appended, the surplus ignored
        ("YW!Jj", "abc"),  # a character outside the alphabet is skipped
        ("YW\nJj", "abc"),
        ("Pz8+", "??>"),  # the standard alphabet is read too
        ("Pz8/", "???"),
        ("YWJj====", "abc"),
    ],
)
def test_decode_is_lenient_like_the_interpreter(text, decoded):
    assert decode_base64(text) == decoded
    assert reference_decode(text) == decoded


@pytest.mark.parametrize(
    ("text", "error"),
    [
        ("Y", binascii.Error),  # one character left in the final group
        ("YWJjZ", binascii.Error),
        ("YWJjZ!!!", binascii.Error),
        ("_w", UnicodeDecodeError),  # decodes to b"\xff"
        ("YWJj\u00e9", ValueError),  # not ASCII
        ("Y!", binascii.Error),  # two characters of which one is data
    ],
)
def test_decode_failures_are_the_interpreters_value_errors(text, error):
    with pytest.raises(error) as excinfo:
        decode_base64(text)
    assert isinstance(excinfo.value, ValueError)
    assert outcome(decode_base64, text) == outcome(reference_decode, text)


def test_encode_refuses_text_without_a_utf8_form():
    with pytest.raises(UnicodeEncodeError) as excinfo:
        encode_base64("ab\ud800")
    assert outcome(encode_base64, "ab\ud800") == outcome(reference_encode, "ab\ud800")
    assert isinstance(excinfo.value, ValueError)


class Shouty(str):
    def __str__(self):
        return self.upper()


@pytest.mark.parametrize("value", [b"YWJj", 5, None, ["YW"], Shouty("YWJj"), bytearray(b"YQ")])
def test_decode_of_other_values_behaves_as_the_text_operations(value):
    assert outcome(decode_base64, value) == outcome(reference_decode, value)


def test_encode_uses_the_values_str():
    assert outcome(encode_base64, Shouty("abc")) == outcome(reference_encode, Shouty("abc"))
    assert encode_base64(b"x") == reference_encode(b"x")  # the text "b'x'"


@given(st.one_of(st.text(), st.integers(), st.uuids(), st.binary()))
def test_encode_matches_the_reference(value):
    assert encode_base64(value) == reference_encode(value)
    assert decode_base64(encode_base64(value)) == str(value)


@given(st.text(alphabet="AQgwYWJjZz09-_+/=!. \n\u00e9", max_size=24))
def test_decode_matches_the_reference(text):
    assert outcome(decode_base64, text) == outcome(reference_decode, text)


class Text(str):
    pass


class Segment(enum.StrEnum):
    SHORT = "YQ!"  # two data characters, and one "=" is not enough for them
    WHOLE = "YWJj"


@pytest.mark.parametrize("member", list(Segment))
def test_a_str_subclass_is_decoded_as_its_plain_text(member):
    assert outcome(decode_base64, member) == outcome(decode_base64, str(member))
    assert outcome(decode_base64, member) == outcome(reference_decode, member)
    with pytest.raises(binascii.Error, match="Incorrect padding"):
        decode_base64(Segment.SHORT)


text_values = st.text(alphabet="AQgwYWJjZz09-_+/=!. \n\u00e9", max_size=24)


@given(st.one_of(text_values, text_values.map(Text)))
def test_decode_of_str_subclasses_matches_plain_text(text):
    assert outcome(decode_base64, text) == outcome(decode_base64, str.__str__(text))
    assert outcome(decode_base64, text) == outcome(reference_decode, text)


@given(st.one_of(st.text(), st.text().map(Text)))
def test_encode_of_str_subclasses_matches_the_reference(text):
    # st.text() includes lone surrogates, which have no UTF-8 form.
    assert outcome(encode_base64, text) == outcome(reference_encode, text)
