"""PluginManager: instances, one-time initialisation, .env loading, registration, lookups."""

import asyncio
import inspect
import logging
import os
import re
import threading
from typing import Any, List, Optional

import pytest

import vemo_core.plugin.manager as manager_module
from vemo_core.plugin.handler import PluginHandler
from vemo_core.plugin.manager import HandlerNotFoundError, PluginManager
from vemo_core.plugin.plugin import Plugin
from vemo_core.plugin.registry import ServiceRegistry
from vemo_core.services.config import ConfigService


@pytest.fixture(autouse=True)
def fresh_manager(tmp_path, monkeypatch):
    """Give each test a process with no PluginManager instance.

    Instances live for the whole process in the class attributes `_instance`,
    `_multi_instance` and `_multi_initialized`; the library never resets them, so the
    test empties them (the dictionaries in place, as the class only changes them in
    place) before and after. The test runs in a directory four levels below tmp_path,
    so the .env search stays inside it, and the environment that a loaded .env file
    changed is restored afterwards.
    """

    def reset():
        PluginManager._instance = None
        PluginManager._multi_instance.clear()
        PluginManager._multi_initialized.clear()

    saved_env = dict(os.environ)
    work = tmp_path / "l1" / "l2" / "l3" / "work"
    work.mkdir(parents=True)
    monkeypatch.chdir(work)
    reset()
    yield work
    reset()
    os.environ.clear()
    os.environ.update(saved_env)


@pytest.fixture
def dotenv_calls(monkeypatch):
    """Records load_dotenv calls (looked up through the manager module) and still loads."""
    calls = []
    real = manager_module.load_dotenv

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(manager_module, "load_dotenv", recording)
    return calls


class Recorder(PluginHandler):
    """A host handler that records what the manager asks of it."""

    def __init__(self, injections=None):
        self.injections = {} if injections is None else injections
        self.calls = []

    @classmethod
    def create_injections(cls, instance):
        instance.calls.append(("create_injections", PluginManager._lock.locked()))
        return instance.injections

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.calls.append(("initialize_plugin", plugin))


class H1(Recorder):
    pass


class H2(H1):
    pass


class Other(Recorder):
    pass


def plugin_class(handler, name="p", base=Plugin, **namespace):
    cls = type(f"Plugin_{name}", (base,), {"name": name, "description": "d", "version": "1",
                                             **namespace})
    return Plugin.for_handler(handler)(cls)


# ----------------------------------------------------------------------- module shape


KW = inspect.Parameter.KEYWORD_ONLY


def test_module_shape():
    assert manager_module.__doc__.splitlines()[0] == "Plugin manager."
    assert manager_module.T.__bound__ is PluginHandler
    assert issubclass(HandlerNotFoundError, RuntimeError)
    assert HandlerNotFoundError.__doc__ == "Raised when a requested plugin handler is not found."
    assert PluginManager.__bases__ == (object,)
    assert type(PluginManager.__dict__["_lock"]) is type(threading.Lock())
    assert PluginManager.__dict__["_initialized"] is False
    assert isinstance(inspect.getattr_static(PluginManager, "__new__"), staticmethod)
    for name in ("__new__", "__init__"):
        params = list(inspect.signature(getattr(PluginManager, name)).parameters.values())[1:]
        assert [(p.name, p.kind, p.default) for p in params] == [
            ("handlers", KW, None),
            ("env_file", KW, None),
            ("global_services", KW, ()),
            ("key_instance", KW, None),
        ]
        assert params[0].annotation == Optional[List[PluginHandler]]
        assert params[2].annotation == List[Any]
    assert inspect.signature(PluginManager.__new__).return_annotation == "PluginManager"
    assert inspect.iscoroutinefunction(PluginManager.aregister_plugin)
    assert asyncio.iscoroutinefunction(PluginManager.aregister_plugin)
    assert not inspect.iscoroutinefunction(PluginManager.register_plugin)
    assert list(inspect.signature(PluginManager.aregister_plugin).parameters) == [
        "self", "plugin_class", "custom_initializer", "additional_params"]


# ----------------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "handlers must be provided when creating the first instance"),
        ({"key_instance": "a"}, "handlers must be provided when creating instance 'a' for the first time"),
        ({"key_instance": ""}, "handlers must be provided when creating instance '' for the first time"),
        ({"key_instance": 7}, "handlers must be provided when creating instance '7' for the first time"),
    ],
)
def test_first_creation_needs_handlers(kwargs, message):
    with pytest.raises(ValueError) as info:
        PluginManager(**kwargs)
    assert str(info.value) == message
    assert PluginManager._instance is None and PluginManager._multi_instance == {}
    assert PluginManager._multi_initialized == {}
    assert not PluginManager._lock.locked()


def test_later_constructions_return_the_initialised_instance(dotenv_calls):
    handler = H1()
    manager = PluginManager(handlers=[handler])
    assert handler.calls == [("create_injections", True)]
    assert len(dotenv_calls) == 0  # no .env anywhere in the search
    again = PluginManager(handlers=[Other()], env_file="elsewhere.env", global_services=[1])
    assert again is manager and PluginManager() is manager
    assert dotenv_calls == [] and handler.calls == [("create_injections", True)]
    assert list(manager._handlers) == [H1]
    assert manager._initialized is True and manager._key_instance is None
    assert manager._plugins == {}


def test_empty_handler_list_creates_but_does_not_initialise():
    with pytest.raises(ValueError, match="^At least one plugin handler must be provided$"):
        PluginManager(handlers=[])
    created = PluginManager._instance
    assert created is not None and created._initialized is False
    assert not hasattr(created, "_handlers")
    handler = H1()
    assert PluginManager(handlers=[handler]) is created
    assert created._handlers == {H1: handler}


def test_keyed_instances_are_separate(dotenv_calls):
    main = PluginManager(handlers=[H1()])
    a = PluginManager(handlers=[H2()], key_instance="a")
    b = PluginManager(handlers=[Other()], key_instance="b")
    empty = PluginManager(handlers=[Other()], key_instance="")
    assert len({id(main), id(a), id(b), id(empty)}) == 4
    assert PluginManager(key_instance="a") is a and PluginManager() is main
    assert list(a._handlers) == [H2] and list(b._handlers) == [Other]
    assert a._plugins is not b._plugins
    assert PluginManager._multi_instance == {"a": a, "b": b, "": empty}
    assert PluginManager._multi_initialized == {"a": True, "b": True, "": True}
    assert a._key_instance == "a" and a._initialized is False  # its mark is the dict entry
    with pytest.raises(TypeError, match="unhashable"):
        PluginManager(handlers=[H1()], key_instance=["x"])


def test_each_instance_loads_the_env_file_at_its_own_initialisation(fresh_manager):
    (fresh_manager / ".env").write_text("VEMO_TEST_LOADS=first\n")
    PluginManager(handlers=[H1()])
    assert os.environ["VEMO_TEST_LOADS"] == "first"
    del os.environ["VEMO_TEST_LOADS"]
    PluginManager(handlers=[H1()])
    assert "VEMO_TEST_LOADS" not in os.environ  # initialised: nothing read again
    PluginManager(handlers=[H1()], key_instance="a")
    assert os.environ["VEMO_TEST_LOADS"] == "first"


class Cache:
    pass


class Metrics:
    pass


def test_registries_hold_config_then_globals_then_injections():
    cache, metrics = Cache(), Metrics()
    mine = ConfigService()
    own_cache = Cache()
    h1 = H1({"extra": 1})
    other = Other({ConfigService: mine, Cache: own_cache})
    manager = PluginManager(handlers=[h1, other], global_services=[cache, metrics])
    first, second = manager._handler_registries[H1], manager._handler_registries[Other]
    assert list(first._services) == [ConfigService, Cache, Metrics, "extra"]
    assert type(first._services[ConfigService]) is ConfigService
    assert first._services[Cache] is cache and second._services[Cache] is own_cache
    assert second._services[Metrics] is metrics
    assert second._services[ConfigService] is mine
    assert first._services[ConfigService] is not second._services[ConfigService]
    assert list(manager._handlers.items()) == [(H1, h1), (Other, other)]


def test_global_service_registered_under_its_exact_class():
    class SpecialCache(Cache):
        pass

    manager = PluginManager(handlers=[H1()], global_services=[SpecialCache()])
    assert list(manager._handler_registries[H1]._services) == [ConfigService, SpecialCache]


def test_two_handlers_of_one_class_keep_the_later_at_the_first_place():
    early, other, late = H1({"n": 1}), Other(), H1({"n": 2})
    manager = PluginManager(handlers=[early, other, late])
    assert early.calls and late.calls
    assert list(manager._handlers.items()) == [(H1, late), (Other, other)]
    assert manager._handler_registries[H1]._services["n"] == 2


def test_global_services_iterator_reaches_only_the_first_handler():
    cache = Cache()
    manager = PluginManager(handlers=[H1(), Other()], global_services=iter([cache]))
    assert Cache in manager._handler_registries[H1]._services
    assert Cache not in manager._handler_registries[Other]._services


# ------------------------------------------------------------------- .env search


@pytest.mark.parametrize(
    "files, env_file, expected",
    [
        # (directories relative to the work dir holding a .env with their label)
        (["."], None, "."),
        (["."], "", "."),  # empty text: the search runs
        ([".", ".."], None, "."),
        (["..", "../.."], None, ".."),
        (["../../.."], None, "../../.."),  # the fourth look
        (["../../../.."], None, None),  # a fifth level is never looked at
        ([], "named.env", "named"),
        (["."], "missing.env", None),  # a named file is not searched for
    ],
)
def test_env_file_search(fresh_manager, dotenv_calls, files, env_file, expected):
    for rel in files:
        (fresh_manager / rel / ".env").resolve().write_text(f"VEMO_TEST_ENV_FROM={rel}\n")
    (fresh_manager / "named.env").write_text("VEMO_TEST_ENV_FROM=named\n")
    PluginManager(handlers=[H1()], env_file=env_file)
    assert os.environ.get("VEMO_TEST_ENV_FROM") == expected
    if env_file:
        assert dotenv_calls == [((env_file,), {})]
    elif expected is None:
        assert dotenv_calls == []
    else:
        # The path is built from the working directory by going to its parents.
        where = manager_module.Path.cwd()
        for _ in range(expected.count("..")):
            where = where.parent
        assert dotenv_calls == [((where / ".env",), {})]


def test_env_directory_named_dotenv_ends_the_search(fresh_manager, dotenv_calls):
    (fresh_manager / ".env").mkdir()
    (fresh_manager.parent / ".env").write_text("VEMO_TEST_ENV_FROM=parent\n")
    PluginManager(handlers=[H1()])
    # The directory's path is handed to load_dotenv, which reads nothing from it.
    assert [str(a[0]) for a, _ in dotenv_calls] == [str(fresh_manager / ".env")]
    assert "VEMO_TEST_ENV_FROM" not in os.environ


def test_loaded_file_does_not_override_the_environment(fresh_manager, monkeypatch):
    (fresh_manager / ".env").write_text("VEMO_TEST_KEEP=from-file\nVEMO_TEST_NEW=new\n")
    monkeypatch.setenv("VEMO_TEST_KEEP", "from-host")
    PluginManager(handlers=[H1()])
    assert os.environ["VEMO_TEST_KEEP"] == "from-host"
    assert ConfigService.get_string("VEMO_TEST_NEW") == "new"


def test_search_from_the_root_stops_after_four_looks(monkeypatch, dotenv_calls):
    looked = []
    real_exists = manager_module.Path.exists

    def exists(self):
        looked.append(str(self))
        return real_exists(self) and False

    monkeypatch.chdir("/")
    monkeypatch.setattr(manager_module.Path, "exists", exists)
    PluginManager(handlers=[H1()])
    assert looked == ["/.env"] * 4 and dotenv_calls == []


# ------------------------------------------------- failed initialisation is retried


class Boom(Exception):
    pass


def _fail_load(*args, **kwargs):
    raise Boom("env load failed")


class FailingInjections(Recorder):
    @classmethod
    def create_injections(cls, instance):
        super().create_injections(instance)
        raise Boom("injections failed")


class NotPairs(Recorder):
    @classmethod
    def create_injections(cls, instance):
        return _ItemsOfSingles()


class _ItemsOfSingles:
    def items(self):
        return [("a", 1, "extra")]


@pytest.mark.parametrize("key", [None, "k"])
@pytest.mark.parametrize(
    "failure, expected",
    [
        ("env", (Boom, "env load failed")),
        ("injections", (Boom, "injections failed")),
        ("items", (ValueError, "too many values to unpack (expected 2)")),
        ("no items", (AttributeError, "items")),
    ],
)
def test_failed_initialisation_runs_again_at_the_next_construction(monkeypatch, key, failure,
                                                                    expected):
    env_file = None
    if failure == "env":
        monkeypatch.setattr(manager_module, "load_dotenv", _fail_load)
        bad, env_file = [H1()], "broken.env"
    elif failure == "injections":
        bad = [H1(), FailingInjections()]
    elif failure == "items":
        bad = [NotPairs()]
    else:
        bad = [H1(None)]
        bad[0].injections = 42
    exc_type, text = expected
    with pytest.raises(exc_type, match=re.escape(text)):
        PluginManager(handlers=bad, env_file=env_file, key_instance=key)
    assert not PluginManager._lock.locked()
    monkeypatch.undo()

    good = H2({Cache: Cache()})
    manager = PluginManager(handlers=[good], key_instance=key)
    assert good.calls == [("create_injections", True)]
    assert list(manager._handlers.items()) == [(H2, good)]
    plugin_cls = plugin_class(H1, cache=None, __annotations__={"cache": Cache})
    manager.register_plugin(plugin_cls)
    assert manager.get_plugin("p").cache is manager._handler_registries[H2]._services[Cache]
    # Initialised now: the next construction changes nothing.
    assert PluginManager(handlers=[Other()], key_instance=key) is manager
    assert list(manager._handlers) == [H2]


def test_concurrent_first_constructions_initialise_once():
    handler = H1()
    barrier = threading.Barrier(8)
    results, errors = [], []

    def construct():
        barrier.wait()
        try:
            results.append(PluginManager(handlers=[handler]))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert len({id(m) for m in results}) == 1 and len(results) == 8
    assert handler.calls == [("create_injections", True)]


# ---------------------------------------------------------------- the host's view


class Database:
    def __init__(self, url):
        self.url = url


class PostgresDatabase(Database):
    pass


class Mailer:
    pass


class Request:
    """A per-plugin object: a factory makes a new one at every injection."""


class StorageHandler(PluginHandler):
    def __init__(self, url):
        self.db = PostgresDatabase(url)
        self.plugins = []

    @classmethod
    def create_injections(cls, instance):
        return {PostgresDatabase: instance.db, Request: Request}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.plugins.append(plugin.name)


class NotifyHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Request: lambda: Request()}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.ready = True


def test_host_style_example(caplog, monkeypatch):
    caplog.set_level(logging.INFO)
    monkeypatch.setenv("VEMO_TEST_GREETING", "hello")
    storage, notify = StorageHandler("postgresql://db"), NotifyHandler()
    mailer = Mailer()
    manager = PluginManager(handlers=[storage, notify], global_services=[mailer])
    seen_in_init = {}

    @Plugin.for_handler(StorageHandler)
    class Orders(Plugin):
        name = "orders"
        description = "Order storage"
        version = "1.0"
        db: Database  # served by the PostgresDatabase subclass entry
        mailer: Mailer  # exact type, a global service
        config: ConfigService

        def __init__(self, page_size=10):
            seen_in_init.update(vars(self))
            super().__init__()
            self.page_size = page_size

    @Plugin.for_handler(NotifyHandler)
    class Alerts(Plugin):
        name = "alerts"
        description = "Alerting"
        version = "0.1"
        request: Request  # a factory: a fresh object per plugin
        mailer: Mailer

    manager.register_plugin(Orders, additional_params={"page_size": 50})
    manager.register_plugin(Alerts)
    orders, alerts = manager.get_plugin("orders"), manager.get_plugin("alerts")

    assert seen_in_init["db"] is storage.db and seen_in_init["mailer"] is mailer
    assert seen_in_init["config"].get_string("VEMO_TEST_GREETING") == "hello"
    assert orders.page_size == 50 and storage.plugins == ["orders"]
    assert isinstance(alerts.request, Request) and alerts.ready and alerts.mailer is mailer
    manager.register_plugin(Alerts)
    assert manager.get_plugin("alerts").request is not alerts.request

    assert manager.get_plugins(handler_type=StorageHandler) == [orders]
    assert manager.get_plugins(plugin_names=["alerts"]) == [manager.get_plugin("alerts")]
    assert manager.get_handler(NotifyHandler) is notify
    assert manager.get_handlers() == [storage, notify]
    with pytest.raises(HandlerNotFoundError) as info:
        manager.get_handler(Other)
    assert str(info.value) == "No handler of type Other found"
    assert [r.getMessage() for r in caplog.records] == [
        "Initializing plugin Orders", "Initializing plugin Alerts", "Initializing plugin Alerts"]
    assert {r.name for r in caplog.records} == {"root"}


# ------------------------------------------------------------------- registration


def test_undecorated_plugin_is_refused_before_anything_happens(caplog):
    caplog.set_level(logging.INFO)
    manager = PluginManager(handlers=[H1()])

    class Undecorated(Plugin):
        name, description, version = "u", "d", "1"

    with pytest.raises(ValueError) as info:
        manager.register_plugin(Undecorated)
    assert str(info.value) == (
        "Plugin Undecorated must specify a handler type using @Plugin.for_handler decorator")
    assert caplog.records == [] and manager._plugins == {}
    assert "_registry" not in Undecorated.__dict__


@pytest.mark.parametrize(
    "order, declared, chosen",
    [
        ([H1, H2], H1, H1),
        ([H1, H2], H2, H2),
        ([H2, H1], H1, H2),  # the first handler that fits
        ([H2, Other], H1, H2),
    ],
)
def test_handler_choice(order, declared, chosen):
    handlers = [cls() for cls in order]
    manager = PluginManager(handlers=handlers)
    cls = plugin_class(declared)
    handler, registry, handler_type, plugin = manager._prepare_plugin_registration(cls)
    assert type(handler) is chosen and handler_type is declared
    assert registry is manager._handler_registries[chosen]
    assert cls.__dict__["_registry"] is registry and manager.get_plugin("p") is plugin
    assert handler.calls == [("create_injections", True)]  # preparation initialises nothing


class Empty(H1):
    def __len__(self):
        return 0


@pytest.mark.parametrize("handlers", [[H1()], [Empty()]])
def test_no_fitting_handler(caplog, handlers):
    caplog.set_level(logging.INFO)
    manager = PluginManager(handlers=handlers)
    cls = plugin_class(H2 if type(handlers[0]) is H1 else H1, name="needy")
    with pytest.raises(RuntimeError) as info:
        manager.register_plugin(cls)
    assert str(info.value) == (
        f"Plugin Plugin_needy requires handler {cls._handler_type.__name__} or a subclass, "
        "but none was provided")
    assert caplog.records == [] and manager._plugins == {}
    assert "_registry" not in cls.__dict__


def test_declared_type_that_is_not_a_class():
    manager = PluginManager(handlers=[H1()])
    with pytest.raises(TypeError, match="issubclass"):
        manager.register_plugin(plugin_class("H1"))


class S:
    pass


class SubS(S):
    pass


class K:
    pass


class D:
    pass


class SubD(D):
    pass


UNIONS = "Plugin Plugin_p using handler H1 has Union types which are not supported for injection: "
MISSING = "Plugin Plugin_p using handler H1 could not inject the following services: "


@pytest.mark.parametrize(
    "annotations, services, warnings",
    [
        ({"title": str, "store": Optional[S], "cache": K | None, "db": D}, {SubD: SubD()},
         [UNIONS + "store, cache"]),
        ({"title": str, "store": Optional[S], "cache": K | None, "db": D}, {},
         [UNIONS + "store, cache", MISSING + "D"]),
        ({"s": S}, {SubS: SubS()}, []),
        ({"s": SubS}, {S: S()}, [MISSING + "SubS"]),
        ({"either": S | K}, {S: S(), K: K()}, [MISSING + str(S | K)]),
        ({"late": "S"}, {S: S()}, [MISSING + "S"]),
        ({"items": List[S], "n": int}, {list: []}, []),
        ({"items": List[S]}, {}, [MISSING + "List"]),
        ({"config": ConfigService, "any": object}, {}, []),
    ],
)
def test_annotation_precheck_logs(caplog, annotations, services, warnings):
    caplog.set_level(logging.INFO)
    manager = PluginManager(handlers=[H1(services)])
    cls = plugin_class(H1, __annotations__=annotations, __module__=__name__)
    manager.register_plugin(cls)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == (
        [(logging.INFO, "Initializing plugin Plugin_p")] +
        [(logging.WARNING, text) for text in warnings])


def test_only_the_class_own_annotations_are_checked(caplog):
    caplog.set_level(logging.INFO)
    manager = PluginManager(handlers=[H1()])
    base = plugin_class(H1, __annotations__={"missing": D})
    sub = type("Sub", (base,), {})
    manager.register_plugin(sub)
    assert [r.getMessage() for r in caplog.records] == ["Initializing plugin Sub"]


def test_type_variable_annotation_fails_after_the_info_record(caplog):
    from typing import TypeVar

    caplog.set_level(logging.INFO)
    manager = PluginManager(handlers=[H1()])
    cls = plugin_class(H1, __annotations__={"t": TypeVar("X")})
    with pytest.raises(AttributeError, match="__args__"):
        manager.register_plugin(cls)
    assert [r.getMessage() for r in caplog.records] == ["Initializing plugin Plugin_p"]
    assert manager._plugins == {} and "_registry" not in cls.__dict__


class Sized(Plugin):
    name, description, version = "sized", "d", "1"

    def __init__(self, *args, **kwargs):
        super().__init__()
        self.received = (args, kwargs)


@pytest.mark.parametrize(
    "params, received",
    [(None, ((), {})), ({}, ((), {})), ({"size": 3}, ((), {"size": 3}))],
)
def test_additional_params(params, received):
    manager = PluginManager(handlers=[H1()])
    cls = Plugin.for_handler(H1)(type("S", (Sized,), {}))
    assert manager.register_plugin(cls, additional_params=params) is None
    assert manager.get_plugin("sized").received == received


@pytest.mark.parametrize(
    "params, error",
    [
        ({"size": 3}, r"object\.__init__\(\) takes exactly one argument"),
        (["size"], r"argument after \*\* must be a mapping, not list"),
    ],
)
def test_creation_failures_store_nothing(params, error):
    manager = PluginManager(handlers=[H1()])
    cls = plugin_class(H1)
    with pytest.raises(TypeError, match=error):
        manager.register_plugin(cls, additional_params=params)
    assert manager._plugins == {} and cls._registry is manager._handler_registries[H1]


def test_names_and_order_of_plugins():
    manager = PluginManager(handlers=[H1()])
    manager.register_plugin(plugin_class(H1, "alpha"))
    manager.register_plugin(plugin_class(H1, "beta"))
    newest_cls = plugin_class(H1, "alpha")
    manager.register_plugin(newest_cls)
    newest = manager.get_plugin("alpha")
    assert type(newest) is newest_cls
    assert [p.name for p in manager.get_plugins()] == ["alpha", "beta"]
    assert manager.get_plugins()[0] is newest
    assert manager.get_plugin("gamma") is None


def test_register_plugin_initialisers_order_and_failures():
    handler = H1()
    manager = PluginManager(handlers=[handler])
    seen = []

    def custom(plugin):
        seen.append(("custom", manager.get_plugin("p") is plugin, list(handler.calls)))
        return "ignored"

    assert manager.register_plugin(plugin_class(H1), custom_initializer=custom) is None
    plugin = manager.get_plugin("p")
    assert handler.calls[-1] == ("initialize_plugin", plugin)
    assert seen == [("custom", True, handler.calls)]

    def failing(plugin):
        raise Boom("custom failed")

    with pytest.raises(Boom):
        manager.register_plugin(plugin_class(H1, "q"), custom_initializer=failing)
    assert manager.get_plugin("q") is not None  # stored, and initialised by its handler
    assert handler.calls[-1] == ("initialize_plugin", manager.get_plugin("q"))


class AsyncOverride(H1):
    @classmethod
    async def ainitialize_plugin(cls, instance, plugin):
        await asyncio.sleep(0)
        instance.calls.append(("ainitialize_plugin", plugin))


class PlainOverride(H1):
    @classmethod
    def ainitialize_plugin(cls, instance, plugin):  # not a coroutine function: not called
        instance.calls.append(("ainitialize_plugin", plugin))


@pytest.mark.parametrize(
    "handler_cls, expected",
    [
        (H1, ["initialize_plugin"]),
        (AsyncOverride, ["ainitialize_plugin"]),
        (PlainOverride, ["initialize_plugin"]),
    ],
)
def test_aregister_plugin_handler_initialisation(handler_cls, expected):
    handler = handler_cls()
    manager = PluginManager(handlers=[handler])
    assert asyncio.run(manager.aregister_plugin(plugin_class(H1))) is None
    plugin = manager.get_plugin("p")
    assert handler.calls[1:] == [(name, plugin) for name in expected]


def test_aregister_plugin_custom_initializers():
    manager = PluginManager(handlers=[H1()])
    done = []

    async def async_custom(plugin):
        await asyncio.sleep(0)
        done.append(("async", plugin.name))

    def plain_custom(plugin):
        done.append(("plain", plugin.name))

    async def main():
        await manager.aregister_plugin(plugin_class(H1, "a"), custom_initializer=async_custom)
        await manager.aregister_plugin(plugin_class(H1, "b"), plain_custom, {})

    asyncio.run(main())
    assert done == [("async", "a"), ("plain", "b")]


def test_aregister_plugin_does_nothing_until_awaited():
    manager = PluginManager(handlers=[H1()])
    cls = plugin_class(H1)
    coro = manager.aregister_plugin(cls)
    assert inspect.isawaitable(coro) and manager._plugins == {}
    assert "_registry" not in cls.__dict__
    coro.close()
    del coro
    assert manager._plugins == {}


def test_aregister_plugin_errors_reach_the_awaiter():
    manager = PluginManager(handlers=[H1()])

    class Undecorated(Plugin):
        pass

    with pytest.raises(ValueError, match="must specify a handler type"):
        asyncio.run(manager.aregister_plugin(Undecorated))

    class FailingAsync(H1):
        @classmethod
        async def ainitialize_plugin(cls, instance, plugin):
            raise Boom("async init failed")

    other = PluginManager(handlers=[FailingAsync()], key_instance="x")
    custom = []
    with pytest.raises(Boom, match="async init failed"):
        asyncio.run(other.aregister_plugin(plugin_class(H1), custom.append))
    assert other.get_plugin("p") is not None and custom == []


def test_aregister_plugin_shows_the_plugin_before_initialisation():
    handler = AsyncOverride()
    manager = PluginManager(handlers=[handler])
    observed = []

    async def watcher():
        while manager.get_plugin("p") is None:
            await asyncio.sleep(0)
        observed.append(len(handler.calls))

    async def main():
        await asyncio.gather(manager.aregister_plugin(plugin_class(H1)), watcher())

    asyncio.run(main())
    assert observed == [1]  # stored, the async initialiser not yet done


# ------------------------------------------------------------------------ lookups


def test_lookups_by_handler_type_and_name():
    h1, h2 = H1(), H2()
    manager = PluginManager(handlers=[h1, h2])
    for name, declared in (("one", H1), ("two", H2), ("three", H1)):
        manager.register_plugin(plugin_class(declared, name))
    names = lambda plugins: [p.name for p in plugins]  # noqa: E731
    assert names(manager.get_plugins()) == ["one", "two", "three"]
    assert names(manager.get_plugins(handler_type=H1)) == ["one", "two", "three"]
    assert names(manager.get_plugins(handler_type=H2)) == ["two"]
    assert names(manager.get_plugins(plugin_names=[])) == []
    assert names(manager.get_plugins(H1, ("three", "two"))) == ["two", "three"]
    assert names(manager.get_plugins(H2, ["one"])) == []
    result = manager.get_plugins()
    result.clear()
    assert len(manager.get_plugins()) == 3  # a new list every time
    assert manager.get_handlers() == [h1, h2]
    assert manager.get_handlers(H1) == [h1, h2]
    assert manager.get_handlers(H2) == [h2]
    assert manager.get_handlers(Other) == []
    assert manager.get_handler(H1) is h1 and manager.get_handler(H2) is h2
    with pytest.raises(HandlerNotFoundError, match="^No handler of type Other found$"):
        manager.get_handler(Other)
    for lookup in (manager.get_handler, manager.get_handlers, manager.get_plugins):
        with pytest.raises(TypeError):
            lookup("not a class")
