"""vemo_core.telemetry: the package root, its subpackages and what importing it loads."""

from __future__ import annotations

import importlib
import types

import pytest

import vemo_core.telemetry as telemetry


def test_exports():
    from vemo_core.telemetry.initializer import TelemetryConfig, init_telemetry
    from vemo_core.telemetry.opentelemetry.initializer import FastAPIConfig, OpenTelemetryConfig
    from vemo_core.telemetry.sentry.initializer import SentryConfig

    assert telemetry.__all__ == ["OpenTelemetryConfig", "SentryConfig", "TelemetryConfig",
                                 "init_telemetry", "FastAPIConfig"]
    assert (telemetry.OpenTelemetryConfig, telemetry.SentryConfig, telemetry.TelemetryConfig,
            telemetry.init_telemetry, telemetry.FastAPIConfig) == (
        OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry, FastAPIConfig)
    for hidden in ("init_sentry", "init_otel_sentry", "init_otel_with_external_exporter"):
        assert not hasattr(telemetry, hidden)


@pytest.mark.parametrize("name, doc", [
    ("vemo_core.telemetry.opentelemetry", "Open Telemetry modules."),
    ("vemo_core.telemetry.opentelemetry.instrument", "VEMO Custom OpenTelemetry Instrumentation."),
    ("vemo_core.telemetry.sentry", None),
])
def test_subpackages_export_nothing(name, doc):
    package = importlib.import_module(name)
    assert hasattr(package, "__path__")
    assert not hasattr(package, "__all__")
    # Only submodules, bound by their own import.
    assert all(isinstance(v, types.ModuleType) for k, v in vars(package).items()
               if not k.startswith("__"))
    if doc is not None:
        assert package.__doc__ == doc


def test_importing_the_package_loads_every_dependency(run_python):
    result = run_python(
        "import sys\n"
        "import vemo_core.telemetry\n"
        "names = ['sentry_sdk', 'fastapi', 'opentelemetry.instrumentation.langchain',\n"
        "         'opentelemetry.instrumentation.httpx', 'opentelemetry.instrumentation.requests',\n"
        "         'opentelemetry.instrumentation.fastapi', 'vemo_core.telemetry.initializer',\n"
        "         'vemo_core.telemetry.sentry.initializer',\n"
        "         'vemo_core.telemetry.opentelemetry.initializer']\n"
        "print(all(n in sys.modules for n in names))\n"
        "print('vemo_core.telemetry.opentelemetry.instrument.http' in sys.modules)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "False"]
