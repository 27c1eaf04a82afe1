"""vemo_core.authentication.service: the published service attributes and set_services."""

from __future__ import annotations

import inspect

import pytest

import vemo_core.authentication.service as service_module
from vemo_core.authentication.service import set_services

NAMES = (
    "create_client_service",
    "client_aware_service",
    "verify_client_service",
    "create_user_service",
    "get_user_service",
    "authenticate_user_service",
    "create_token_service",
    "verify_token_service",
    "revoke_token_service",
    "third_party_integration_service",
)


@pytest.fixture
def restore_services():
    """Puts the module's attributes back as they were after the test."""
    saved = {name: getattr(service_module, name) for name in (*NAMES, "_initialized")}
    yield
    for name, value in saved.items():
        setattr(service_module, name, value)


def full_dict() -> dict[str, object]:
    return {name: object() for name in NAMES}


def current() -> dict[str, object]:
    return {name: getattr(service_module, name) for name in NAMES}


def test_import_time_values_in_a_fresh_interpreter(run_python):
    result = run_python(
        "import vemo_core.authentication.service as s\n"
        "names = [k for k in vars(s) if not k.startswith('__')]\n"
        "print(names)\n"
        "print([getattr(s, n) for n in names[:-1]])\n"
        "print(hasattr(s, 'cache_service'))\n"
    )
    assert result.returncode == 0, result.stderr
    names, values, has_cache = result.stdout.splitlines()
    assert names == repr(["_initialized", *NAMES, "set_services"])
    assert values == repr([False] + [None] * 10)
    assert has_cache == "False"


def test_module_and_function_documentation():
    assert service_module.__doc__ == (
        "Authentication service exports.\n\n"
        "This module provides access to all authentication services.\n"
        "Services must be initialized via init_auth_services before use."
    )
    assert set_services.__doc__.startswith("Set the services dictionary and initialization flag.")
    assert "Args:" in set_services.__doc__ and "Returns:" in set_services.__doc__
    assert str(inspect.signature(set_services)) == "(services_dict, initialized=True)"
    assert set_services.__annotations__ == {}
    assert set_services.__module__ == "vemo_core.authentication.service"


def test_full_dictionary_publishes_every_service(restore_services):
    services = full_dict()
    services["cache_service"] = object()
    services["something_else"] = object()
    assert set_services(services) is None
    assert current() == {name: services[name] for name in NAMES}
    assert service_module._initialized is True
    assert not hasattr(service_module, "cache_service")
    assert not hasattr(service_module, "something_else")


@pytest.mark.parametrize("initialized", [False, True, 0, "yes", None])
def test_initialized_is_stored_unchanged(restore_services, initialized):
    services = full_dict()
    set_services(services, initialized)
    assert service_module._initialized is initialized
    assert current() == services


def test_initialized_by_keyword(restore_services):
    services = full_dict()
    set_services(services_dict=services, initialized=False)
    assert service_module._initialized is False
    assert current() == services


@pytest.mark.parametrize("missing_index", [0, 4, 9])
def test_missing_name_stops_at_that_name(restore_services, missing_index):
    set_services({name: None for name in NAMES}, False)
    services = full_dict()
    missing = NAMES[missing_index]
    del services[missing]
    with pytest.raises(KeyError) as caught:
        set_services(services)
    assert caught.value.args == (missing,)
    after = current()
    for index, name in enumerate(NAMES):
        expected = services[name] if index < missing_index else None
        assert after[name] is expected, name
    assert service_module._initialized is False


def test_empty_dictionary_changes_nothing(restore_services):
    published = full_dict()
    set_services(published)
    with pytest.raises(KeyError, match="create_client_service"):
        set_services({})
    assert current() == published
    assert service_module._initialized is True


def test_none_dictionary_and_false_returns_to_import_time_values(restore_services):
    set_services(full_dict())
    set_services({name: None for name in NAMES}, initialized=False)
    assert current() == dict.fromkeys(NAMES)
    assert service_module._initialized is False


def test_any_subscriptable_mapping_serves(restore_services):
    class Lookup:
        def __init__(self):
            self.asked = []

        def __getitem__(self, key):
            self.asked.append(key)
            return f"service:{key}"

    lookup = Lookup()
    set_services(lookup)
    assert lookup.asked == list(NAMES)
    assert current() == {name: f"service:{name}" for name in NAMES}


def test_not_subscriptable_is_a_type_error(restore_services):
    set_services({name: None for name in NAMES}, False)
    with pytest.raises(TypeError):
        set_services(object())
    assert current() == dict.fromkeys(NAMES)
    assert service_module._initialized is False


def test_error_of_the_mapping_passes_unchanged(restore_services):
    class Broken(dict):
        def __getitem__(self, key):
            if key == "get_user_service":
                raise RuntimeError("lookup broke")
            return super().__getitem__(key)

    set_services({name: None for name in NAMES}, False)
    services = Broken(full_dict())
    with pytest.raises(RuntimeError, match="lookup broke"):
        set_services(services)
    assert service_module.create_user_service is services["create_user_service"]
    assert service_module.get_user_service is None
    assert service_module._initialized is False


def test_from_import_before_publishing_keeps_none(run_python):
    result = run_python(
        "from vemo_core.authentication.service import get_user_service\n"
        "import vemo_core.authentication.service as s\n"
        "s.set_services({n: n for n in %r})\n"
        "print(get_user_service, s.get_user_service, s._initialized)\n" % (NAMES,)
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["None", "get_user_service", "True"]
