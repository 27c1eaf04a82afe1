"""Process-wide authentication settings: arguments, then environment, then defaults,
fixed by the first construction that succeeds."""

from __future__ import annotations

import logging

import pytest

import vemo_core.authentication
from vemo_core.authentication.config import AuthenticationDbSettings
from vemo_core.authentication.security import Argon2PasswordHashService

VARIABLES = ("DATABASE_AUTHENTICATION_URL", "AUTH_SECRET_KEY", "AUTH_ALGORITHM",
             "AUTH_ACCESS_TOKEN_EXPIRE_MINUTES")
URL = "postgresql+psycopg://vemo:db-pass-4711@localhost/auth"
KEY = "signing-key-0815"
URL_MESSAGE = ("database_authentication_url must be provided either through initialization or "
               "DATABASE_AUTHENTICATION_URL environment variable")
KEY_MESSAGE = ("auth_secret_key must be provided either through initialization or "
               "AUTH_SECRET_KEY environment variable")
FLAG = "_AuthenticationDbSettings__initialized"


@pytest.fixture(autouse=True)
def fresh_settings(monkeypatch):
    """No settings instance and none of the four variables; both restored afterwards.

    The class has no reset operation: forgetting `_instance` is how a test starts over.
    """
    for name in VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)


def test_required_values_fail_in_order_and_the_next_construction_runs_in_full(caplog):
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(ValueError) as no_url:
            AuthenticationDbSettings()
        assert str(no_url.value) == URL_MESSAGE
        failed = AuthenticationDbSettings._instance
        assert getattr(failed, FLAG) is False

        with pytest.raises(ValueError) as no_key:
            AuthenticationDbSettings(database_authentication_url=URL)
        assert str(no_key.value) == KEY_MESSAGE
        assert failed.database_authentication_url == URL  # stored before the failure

        settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY)
    assert settings is failed
    assert getattr(settings, FLAG) is True
    assert (settings.database_authentication_url, settings.auth_secret_key) == (URL, KEY)
    assert (settings.auth_algorithm, settings.auth_access_token_expire_minutes) == ("HS256", 43200)
    assert caplog.records == []


def test_falsy_arguments_fall_through_to_the_environment(monkeypatch):
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", URL)
    monkeypatch.setenv("AUTH_SECRET_KEY", KEY)
    monkeypatch.setenv("AUTH_ALGORITHM", "HS512")
    settings = AuthenticationDbSettings(database_authentication_url="", auth_secret_key="",
                                        auth_algorithm="", auth_access_token_expire_minutes=0)
    assert settings.database_authentication_url == URL
    assert settings.auth_secret_key == KEY
    assert settings.auth_algorithm == "HS512"


@pytest.mark.parametrize("variable", ["DATABASE_AUTHENTICATION_URL", "AUTH_SECRET_KEY"])
def test_an_empty_required_variable_counts_as_missing(monkeypatch, variable):
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", URL)
    monkeypatch.setenv("AUTH_SECRET_KEY", KEY)
    monkeypatch.setenv(variable, "")
    with pytest.raises(ValueError, match="must be provided"):
        AuthenticationDbSettings()


def test_the_first_success_fixes_the_values(monkeypatch):
    first = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY,
                                     auth_algorithm="HS384", auth_access_token_expire_minutes=5)
    hash_service = first.password_hash_service
    monkeypatch.setenv("DATABASE_AUTHENTICATION_URL", "postgresql://elsewhere/db")
    monkeypatch.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "not a number")
    again = AuthenticationDbSettings(database_authentication_url="other", auth_secret_key="other",
                                     auth_algorithm="HS256", auth_access_token_expire_minutes=9)
    plain = AuthenticationDbSettings()
    assert again is first and plain is first
    assert (first.database_authentication_url, first.auth_secret_key, first.auth_algorithm,
            first.auth_access_token_expire_minutes) == (URL, KEY, "HS384", 5)
    assert isinstance(hash_service, Argon2PasswordHashService)
    assert plain.password_hash_service is hash_service


@pytest.mark.parametrize(
    ("argument", "variable", "expected"),
    [
        (None, None, "HS256"),
        (None, "", "HS256"),
        (None, "RS256", "RS256"),
        ("HS512", "RS256", "HS512"),
        ("not-an-algorithm", None, "not-an-algorithm"),
    ],
)
def test_algorithm(monkeypatch, argument, variable, expected):
    if variable is not None:
        monkeypatch.setenv("AUTH_ALGORITHM", variable)
    settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY,
                                        auth_algorithm=argument)
    assert settings.auth_algorithm == expected


@pytest.mark.parametrize(
    ("argument", "variable", "expected"),
    [
        (None, None, 43200),
        (None, "120", 120),
        (None, " +15 ", 15),
        (None, "0", 43200),
        (0, None, 43200),
        (60, "120", 60),
        (-5, None, -5),
        (None, "-7", -7),
        ("30", None, "30"),  # an argument is stored as passed
    ],
)
def test_token_lifetime(monkeypatch, argument, variable, expected):
    if variable is not None:
        monkeypatch.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", variable)
    settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY,
                                        auth_access_token_expire_minutes=argument)
    assert settings.auth_access_token_expire_minutes == expected
    assert type(settings.auth_access_token_expire_minutes) is type(expected)


@pytest.mark.parametrize("variable", ["abc", "", "1.5"])
def test_a_malformed_lifetime_variable_fails_even_with_an_argument(monkeypatch, variable):
    monkeypatch.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", variable)
    monkeypatch.setenv("AUTH_ALGORITHM", "HS384")
    with pytest.raises(ValueError) as excinfo:
        AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY,
                                 auth_access_token_expire_minutes=60)
    assert excinfo.value.args == pytest.raises(ValueError, int, variable).value.args
    assert KEY not in str(excinfo.value) and "db-pass" not in str(excinfo.value)
    failed = AuthenticationDbSettings._instance
    assert getattr(failed, FLAG) is False
    assert (failed.database_authentication_url, failed.auth_secret_key,
            failed.auth_algorithm) == (URL, KEY, "HS384")
    assert "password_hash_service" not in vars(failed)

    # The next construction runs in full again, with its own arguments.
    monkeypatch.setenv("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES", "90")
    with pytest.raises(ValueError, match="database_authentication_url"):
        AuthenticationDbSettings()
    settings = AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY)
    assert settings is failed and settings.auth_access_token_expire_minutes == 90


@pytest.mark.parametrize("call", [
    lambda: AuthenticationDbSettings(URL),
    lambda: AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY, debug=True),
])
def test_other_arguments_are_refused_on_every_construction(call):
    with pytest.raises(TypeError):
        call()
    AuthenticationDbSettings(database_authentication_url=URL, auth_secret_key=KEY)
    with pytest.raises(TypeError):
        call()


def test_class_shape_and_package_export():
    assert AuthenticationDbSettings.__doc__ == "Authentication Database Connection Settings."
    assert AuthenticationDbSettings.__new__.__doc__ == "Singleton pattern implementation."
    assert list(AuthenticationDbSettings.__annotations__) == [
        "database_authentication_url", "auth_secret_key", "auth_algorithm",
        "auth_access_token_expire_minutes", "password_hash_service"]
    assert getattr(AuthenticationDbSettings, FLAG) is False
    assert AuthenticationDbSettings.auth_algorithm == "HS256"
    assert AuthenticationDbSettings.auth_access_token_expire_minutes == 43200
    assert vemo_core.authentication.AuthenticationDbSettings is AuthenticationDbSettings
