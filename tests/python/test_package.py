"""The package root: its exports, and the eight modules that importing it loads."""

import pytest

import vemo_core
import vemo_core.plugin
import vemo_core.plugin.handler
import vemo_core.plugin.manager
import vemo_core.plugin.plugin
import vemo_core.services
import vemo_core.services.config

# sys.modules lists a module again when its load completes, so a module that
# imports others while it loads comes after them: this is the order in which
# the loads started (vemo_core, plugin, plugin.handler, plugin.manager,
# plugin.plugin, plugin.registry, services, services.config) seen from their ends.
LOADED = [
    "vemo_core.plugin",
    "vemo_core.plugin.handler",
    "vemo_core.plugin.registry",
    "vemo_core.plugin.plugin",
    "vemo_core.services.config",
    "vemo_core.services",
    "vemo_core.plugin.manager",
    "vemo_core",
]

LIST_LOADED = "print([m for m in sys.modules if m == 'vemo_core' or m.startswith('vemo_core.')])"


def test_root_exports():
    assert vemo_core.__doc__ == "VEMO Core Library Module."
    assert vemo_core.__all__ == ["PluginManager", "PluginHandler", "Plugin", "ConfigService"]
    assert vemo_core.PluginManager is vemo_core.plugin.manager.PluginManager
    assert vemo_core.PluginHandler is vemo_core.plugin.handler.PluginHandler
    assert vemo_core.Plugin is vemo_core.plugin.plugin.Plugin
    assert vemo_core.ConfigService is vemo_core.services.ConfigService
    assert vemo_core.ConfigService is vemo_core.services.config.ConfigService
    assert vemo_core.plugin.__doc__ == "Plugin Modules."
    assert not hasattr(vemo_core.plugin, "__all__")
    namespace = {}
    exec("from vemo_core import *", namespace)  # noqa: S102 - the host's star import
    assert sorted(k for k in namespace if k != "__builtins__") == [
        "ConfigService", "Plugin", "PluginHandler", "PluginManager"]


def test_unpublished_names_come_from_their_modules():
    with pytest.raises(ImportError):
        exec("from vemo_core import ServiceRegistry", {})  # noqa: S102
    with pytest.raises(ImportError):
        exec("from vemo_core import HandlerNotFoundError", {})  # noqa: S102
    from vemo_core.plugin.manager import HandlerNotFoundError  # noqa: F401
    from vemo_core.plugin.registry import ServiceRegistry  # noqa: F401


def test_import_loads_exactly_the_eight_modules_in_order(run_python, tmp_path):
    # A .env file in the working directory is not read by the import.
    (tmp_path / ".env").write_text("VEMO_TEST_IMPORT_READS=yes\n")
    proc = run_python(
        "import os, sys\n"
        "import vemo_core\n"
        f"{LIST_LOADED}\n"
        "print(sorted(n for n in vars(vemo_core) if not n.startswith('__')))\n"
        "print(vemo_core.PluginManager._instance, os.environ.get('VEMO_TEST_IMPORT_READS'))\n",
        cwd=tmp_path,
    )
    assert proc.returncode == 0, proc.stderr
    modules, names, state = proc.stdout.splitlines()
    assert modules == str(LOADED)
    assert names == str(["ConfigService", "Plugin", "PluginHandler", "PluginManager",
                         "plugin", "services"])
    assert state == "None None"


@pytest.mark.parametrize(
    "statement",
    ["import vemo_core.exception", "import vemo_core.plugin.registry",
     "from vemo_core.services import ConfigService"],
)
def test_any_import_of_the_library_loads_the_root_first(run_python, statement):
    proc = run_python(f"import sys\n{statement}\n{LIST_LOADED}\n")
    assert proc.returncode == 0, proc.stderr
    loaded = eval(proc.stdout)  # noqa: S307 - our own printed list
    assert loaded[: len(LOADED)] == LOADED
    if statement == "import vemo_core.exception":
        # VemoException is reached through vemo_core.exception, never through the root alone.
        assert loaded[len(LOADED):] == ["vemo_core.exception.base", "vemo_core.exception"]
    else:
        assert loaded == LOADED


@pytest.mark.parametrize("statement", ["import vemo_core", "import vemo_core.exception.base",
                                       "from vemo_core.services.config import ConfigService"])
def test_without_python_dotenv_no_import_succeeds(run_python, statement):
    proc = run_python(
        "import sys\n"
        "sys.modules['dotenv'] = None  # as if python-dotenv were not installed\n"
        "try:\n"
        f"    {statement}\n"
        "except ModuleNotFoundError as exc:\n"
        "    print('refused', exc.name)\n"
        f"{LIST_LOADED}\n"
    )
    assert proc.returncode == 0, proc.stderr
    refused, modules = proc.stdout.splitlines()
    assert refused == "refused dotenv"
    # What loaded before the manager stays loaded, as for any failed import; the
    # manager and the root, whose loads failed, are gone.
    assert modules == str(["vemo_core.plugin", "vemo_core.plugin.handler"])
