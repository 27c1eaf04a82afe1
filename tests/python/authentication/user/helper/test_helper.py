"""UserHelper: secrets, the user key and its parsing, every bad key ending in
UnauthorizedException chained to the error that refused it."""

from __future__ import annotations

import base64
import binascii
import itertools
import pickle
import re
import uuid

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vemo_core.authentication.user.helper import helper as helper_module
from vemo_core.authentication.user.helper.helper import UserHelper
from vemo_core.authentication.user.repository.models import UserBasic, UserModel
from vemo_core.exception import UnauthorizedException

SECRET = "Zq3_-9xKpLmN0aBcDeFgHiJkLmNoPqRsTuVwXyZ0123"


def b64(text: str) -> str:
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def raw_b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def user_model(identifier: str = "ana", secret: str = SECRET, id: uuid.UUID | None = None) -> UserModel:
    return UserModel(id=id or uuid.uuid4(), identifier=identifier, secret_preview="sk-user-...",
                     is_active=True, client_id=uuid.uuid4(), secret=secret)


def reference_parse(key):
    """The parsing rule written plainly: what to_user must agree with."""
    rest = key[len("sk-user-"):]
    segments = rest.split(".")
    if len(segments) < 3:
        raise UnauthorizedException("Invalid token.")
    decode = lambda s: base64.urlsafe_b64decode(s + "=" * (4 - len(s) % 4)).decode("utf-8")  # noqa: E731
    id_text = decode(segments[0])
    identifier = decode(segments[1])
    return UserBasic(id=uuid.UUID(id_text), identifier=identifier, secret=segments[2])


# ------------------------------------------------------------------------------ class


def test_class_attributes_and_documentation():
    assert (UserHelper.SECRET_PREFIX, UserHelper.SECRET_LENGTH, UserHelper.DELIMITER) == ("sk-user-", 32, ".")
    assert UserHelper.__doc__ == "User helper class."
    docs = {name: getattr(UserHelper, name).__doc__
            for name in ("generate_secret", "build_api_key", "to_user", "_segmentize")}
    assert docs == {"generate_secret": "Generate user secret.", "build_api_key": "Build API key.",
                    "to_user": "Convert secret key to user.", "_segmentize": "Segmentize API key."}
    assert UserHelper.__module__ == "vemo_core.authentication.user.helper.helper"


def test_packages_hold_only_their_documentation():
    import vemo_core.authentication.user as user_package
    import vemo_core.authentication.user.helper as helper_package

    assert helper_package.__doc__ == "User-specific helpers."
    assert not hasattr(helper_package, "UserHelper") and not hasattr(helper_package, "__all__")
    assert user_package.__doc__ == "User modules."


def test_generate_secret_is_43_url_safe_characters_and_new_every_time():
    helper = UserHelper()
    secrets = {helper.generate_secret() for _ in range(50)}
    assert len(secrets) == 50
    for secret in secrets:
        assert re.fullmatch(r"[A-Za-z0-9_-]{43}", secret)


# -------------------------------------------------------------------------- round trip


@pytest.mark.parametrize("identifier", ["ana", "", "first.last", "名前-ü", "a" * 300, "x=y+z/w"])
def test_key_round_trip(identifier):
    helper = UserHelper()
    model = user_model(identifier, helper.generate_secret())
    key = helper.build_api_key(model)
    assert key == "sk-user-" + b64(str(model.id)) + "." + b64(identifier) + "." + model.secret
    parsed = helper.to_user(key)
    assert type(parsed) is UserBasic
    assert (parsed.id, parsed.identifier, parsed.secret) == (model.id, identifier, model.secret)
    # The same record validation would make, through and through.
    expected = UserBasic(id=model.id, identifier=identifier, secret=model.secret)
    assert parsed == expected
    assert parsed.model_fields_set == expected.model_fields_set
    assert parsed.model_dump() == expected.model_dump()
    assert pickle.loads(pickle.dumps(parsed)) == expected
    assert parsed.id.is_safe == expected.id.is_safe and type(parsed.id) is uuid.UUID


def test_key_lengths():
    helper = UserHelper()
    key = helper.build_api_key(user_model("abc"))
    assert len(key.split(".")[0]) == 8 + 48
    assert len(key) == 105
    assert len(helper.build_api_key(user_model(""))) == 101


def test_any_eight_characters_stand_for_the_prefix():
    helper = UserHelper()
    model = user_model("ana")
    key = helper.build_api_key(model)
    assert helper.to_user("XXXXXXXX" + key[8:]) == helper.to_user(key)


def test_segments_after_the_third_are_ignored():
    helper = UserHelper()
    key = helper.build_api_key(user_model("ana")) + ".extra.more"
    parsed = helper.to_user(key)
    assert parsed.secret == SECRET
    assert helper._segmentize(key)[3:] == ["extra", "more"]


@pytest.mark.parametrize("id_text", [
    "12345678-9ABC-DEF0-1234-56789ABCDEF0",        # upper case
    "{12345678-9abc-def0-1234-56789abcdef0}",      # braces
    "urn:uuid:12345678-9abc-def0-1234-56789abcdef0",
    "123456789abcdef0123456789abcdef0",             # no hyphens
])
def test_id_text_in_the_other_forms_the_uuid_parser_reads(id_text):
    parsed = UserHelper().to_user(f"sk-user-{b64(id_text)}.{b64('ana')}.s")
    assert parsed.id == uuid.UUID(id_text)


class TextUUID(uuid.UUID):
    def __str__(self):
        return "custom-text"


def reference_build(helper, user):
    encode = lambda value: base64.urlsafe_b64encode(str(value).encode("utf-8")).decode().rstrip("=")  # noqa: E731
    return helper.SECRET_PREFIX + helper.DELIMITER.join([encode(user.id), encode(user.identifier), user.secret])


FIXED_ID = uuid.UUID("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")


@pytest.mark.parametrize("prefix, delimiter", [("sk-user-", "."), ("clé-", "·"), ("", "::")])
def test_build_agrees_with_the_plain_rule(prefix, delimiter):
    helper = UserHelper()
    helper.SECRET_PREFIX, helper.DELIMITER = prefix, delimiter
    for user_id, identifier, secret in itertools.product(
            [FIXED_ID, TextUUID(int=FIXED_ID.int), str(FIXED_ID), None, 42],
            ["ana", "ñandú", "lone\udc80", ""], [SECRET, "sécret", "", StrSubclass("sub")]):
        user = type("Row", (), {"id": user_id, "identifier": identifier, "secret": secret})()
        try:
            expected = reference_build(helper, user)
        except Exception as error:  # the same error, the same way
            with pytest.raises(type(error)) as info:
                helper.build_api_key(user)
            assert str(info.value) == str(error)
        else:
            assert helper.build_api_key(user) == expected


class StrSubclass(str):
    pass


KEY_ALPHABET = "abcXYZ019-_.=é!~\udc80 "


@settings(max_examples=400)
@given(st.text(alphabet=KEY_ALPHABET, max_size=40), st.sampled_from(["sk-user-", "", "XXXXXXXX"]))
def test_to_user_agrees_with_the_plain_rule_on_any_text(tail, prefix):
    key = prefix + tail
    for candidate in (key, f"sk-user-{GOOD_ID}.{tail}", f"sk-user-{tail}.{b64('ana')}.s"):
        try:
            expected = reference_parse(candidate)
        except Exception as error:
            with pytest.raises(UnauthorizedException) as info:
                UserHelper().to_user(candidate)
            assert type(info.value.__cause__) is type(error) and str(info.value) == str(error)
        else:
            assert UserHelper().to_user(candidate) == expected


def test_build_follows_a_replaced_uuid_text_form(monkeypatch):
    user = user_model("ana", id=FIXED_ID)
    monkeypatch.setattr(uuid.UUID, "__str__", lambda self: "patched")
    assert UserHelper().build_api_key(user).startswith(f"sk-user-{b64('patched')}.")


def test_build_reads_only_id_identifier_and_secret_and_validates_nothing():
    class Loose:
        id = "not-a-uuid"
        identifier = 42
        secret = "s"

    assert UserHelper().build_api_key(Loose()) == f"sk-user-{b64('not-a-uuid')}.{b64('42')}.s"
    with pytest.raises(TypeError):
        Loose.secret = None
        UserHelper().build_api_key(Loose())


def test_instance_reads_prefix_delimiter_and_length_through_itself():
    class Custom(UserHelper):
        SECRET_PREFIX = "pk-"
        DELIMITER = "~"
        SECRET_LENGTH = 8

    helper = Custom()
    model = user_model("a.b")
    key = helper.build_api_key(model)
    assert key.startswith("pk-") and key.count("~") == 2
    assert helper.to_user(key).identifier == "a.b"
    assert len(helper.generate_secret()) == 11
    helper.DELIMITER = ":"
    assert helper.build_api_key(model).count(":") == 2


def test_collaborators_are_looked_up_at_call_time(monkeypatch):
    helper = UserHelper()
    key = helper.build_api_key(user_model("ana"))
    monkeypatch.setattr(helper_module, "UUID", lambda text: (_ for _ in ()).throw(ValueError("nope")))
    with pytest.raises(UnauthorizedException, match="^nope$"):
        helper.to_user(key)
    monkeypatch.setattr(helper_module, "encode_base64", lambda value: "E")
    assert helper.build_api_key(user_model("ana")) == f"sk-user-E.E.{SECRET}"


# ---------------------------------------------------------------------------- bad keys

GOOD_ID = b64("12345678-1234-5678-1234-567812345678")

BAD_KEYS = [
    # (key, message of the UnauthorizedException, class of its cause)
    ("", "Invalid token.", UnauthorizedException),
    ("sk-user-", "Invalid token.", UnauthorizedException),
    ("sk-user", "Invalid token.", UnauthorizedException),
    (f"sk-user-{GOOD_ID}.{b64('ana')}", "Invalid token.", UnauthorizedException),
    ("sk-user-!.!", "Invalid token.", UnauthorizedException),            # count before decoding
    (None, "'NoneType' object is not subscriptable", TypeError),
    (12345, "'int' object is not subscriptable", TypeError),
    ("sk-user-a.b.c",
     "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4",
     binascii.Error),
    (f"sk-user-a.{b64('ana')}.s",
     "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4",
     binascii.Error),
    (f"sk-user-{GOOD_ID}.a.s",
     "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4",
     binascii.Error),
    (f"sk-user-{raw_b64(bytes([0xff, 0xfe]))}.{b64('ana')}.s", None, UnicodeDecodeError),
    (f"sk-user-{GOOD_ID}.{raw_b64(bytes([0xc3]))}.s", None, UnicodeDecodeError),
    (f"sk-user-{b64('not-a-uuid')}.{b64('ana')}.s", "badly formed hexadecimal UUID string", ValueError),
    (f"sk-user-{b64('12345678-1234-5678-1234-56781234567g')}.{b64('ana')}.s",
     "invalid literal for int() with base 16: '1234567812345678123456781234567g'", ValueError),
    (f"sk-user-.{b64('ana')}.s", "badly formed hexadecimal UUID string", ValueError),
    (f"sk-user-{GOOD_ID}é.{b64('ana')}.s", "string argument should contain only ASCII characters",
     ValueError),
    # Several faults: the id's decoding is reported before the identifier's and the id's parsing.
    (f"sk-user-{raw_b64(bytes([0xff]))}.a.s", None, UnicodeDecodeError),
    (f"sk-user-{b64('bad')}.a.s",
     "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4",
     binascii.Error),
]


@pytest.mark.parametrize("key, message, cause_type", BAD_KEYS)
def test_bad_keys_are_unauthorized_with_the_cause_chained(key, message, cause_type):
    with pytest.raises(UnauthorizedException) as info:
        UserHelper().to_user(key)
    error, cause = info.value, info.value.__cause__
    assert type(cause) is cause_type
    assert error.status_code == 401
    assert str(error) == str(cause)
    if message is not None:
        assert str(error) == message
    # The plain rule fails the same way, for the same reason.
    with pytest.raises(Exception) as reference:
        reference_parse(key)
    assert type(reference.value) is cause_type and str(reference.value) == str(cause)


def test_too_few_segments_chain_two_invalid_token_errors():
    with pytest.raises(UnauthorizedException) as info:
        UserHelper().to_user("sk-user-a.b")
    cause = info.value.__cause__
    assert type(cause) is UnauthorizedException and str(cause) == "Invalid token."
    assert cause.__cause__ is None
    with pytest.raises(UnauthorizedException) as direct:
        UserHelper()._segmentize("sk-user-a.b")
    assert direct.value.__cause__ is None and str(direct.value) == "Invalid token."


def test_segmentize_lets_a_non_text_key_fail_as_the_host_runtime_does():
    with pytest.raises(TypeError, match="not subscriptable"):
        UserHelper()._segmentize(None)


def test_errors_outside_the_exception_family_pass_unchanged(monkeypatch):
    def interrupted(text):
        raise KeyboardInterrupt

    monkeypatch.setattr(helper_module, "decode_base64", interrupted)
    with pytest.raises(KeyboardInterrupt):
        UserHelper().to_user(f"sk-user-{GOOD_ID}.{b64('ana')}.s")
