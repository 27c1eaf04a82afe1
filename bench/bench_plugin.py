"""ConfigService getters and service injection against the same logic in plain Python.

Run: PYTHONPATH=build/dev python bench/bench_plugin.py
"""

import os
from typing import get_origin, get_type_hints

from benchlib import compare

from vemo_core.plugin.registry import ServiceRegistry
from vemo_core.services.config import ConfigService


def py_get_int(key, default=None):
    value = os.environ.get(key)
    if value is None:
        return default
    try:
        return int(value)
    except ValueError:
        return default


def py_get_bool(key, default=None):
    value = os.environ.get(key)
    if value is None:
        return default
    value = value.lower()
    if value in ("true", "yes", "1", "on"):
        return True
    if value in ("false", "no", "0", "off"):
        return False
    return default


def py_get_list(key, separator=",", default=None):
    value = os.environ.get(key)
    if value is None:
        return default
    return [item.strip() for item in value.split(separator)]


class PyRegistry:
    def __init__(self):
        self._services = {}

    def register(self, service_type, instance):
        self._services[service_type] = instance

    def inject_services(self, target):
        for name, hint in get_type_hints(target.__class__).items():
            service = self._services.get(hint)
            if service is None:
                target_type = get_origin(hint) or hint
                for key, value in self._services.items():
                    base = get_origin(key) or key
                    try:
                        if isinstance(base, type) and issubclass(base, target_type):
                            service = value
                            break
                    except TypeError:
                        continue
            if service is None:
                continue
            if callable(service) and not isinstance(service, type):
                service = service()
            setattr(target, name, service)


class Db:
    pass


class PgDb(Db):
    pass


class Mailer:
    pass


class Target:
    config: ConfigService
    db: Db
    mailer: Mailer


def main():
    os.environ["VEMO_BENCH_INT"] = "12345"
    os.environ["VEMO_BENCH_BOOL"] = "Yes"
    os.environ["VEMO_BENCH_LIST"] = "a, b, c,d"
    compare("ConfigService.get_int", lambda: ConfigService.get_int("VEMO_BENCH_INT"),
            lambda: py_get_int("VEMO_BENCH_INT"))
    compare("ConfigService.get_bool", lambda: ConfigService.get_bool("VEMO_BENCH_BOOL"),
            lambda: py_get_bool("VEMO_BENCH_BOOL"))
    compare("ConfigService.get_list", lambda: ConfigService.get_list("VEMO_BENCH_LIST"),
            lambda: py_get_list("VEMO_BENCH_LIST"))

    ours, base = ServiceRegistry(), PyRegistry()
    for reg in (ours, base):
        reg.register(ConfigService, ConfigService())
        reg.register(PgDb, PgDb())
        reg.register(Mailer, lambda: Mailer())
    target = Target()
    compare("ServiceRegistry.inject_services (3 hints)", lambda: ours.inject_services(target),
            lambda: base.inject_services(target))


if __name__ == "__main__":
    main()
