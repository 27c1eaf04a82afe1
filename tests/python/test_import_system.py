"""How the one extension module serves the package's modules."""

import importlib
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def test_modules_load_lazily_and_behave_like_ordinary_modules(run_python):
    proc = run_python(
        "import importlib, sys\n"
        "import vemo_core\n"
        "assert 'vemo_core.exception' not in sys.modules\n"
        "assert not hasattr(vemo_core, 'exception')\n"
        "assert vemo_core.__path__ == [] and vemo_core.__doc__ == 'VEMO Core Library Module.'\n"
        "m = importlib.import_module('vemo_core.exception.base')\n"
        "assert sys.modules['vemo_core.exception.base'] is m\n"
        "assert vemo_core.exception.base is m\n"
        "assert m.__spec__.name == 'vemo_core.exception.base' and not hasattr(m, '__path__')\n"
        "assert vemo_core.exception.__path__ == []\n"
        "from vemo_core.exception.base import NotFoundException as N\n"
        "assert N is m.NotFoundException\n"
        "again = importlib.reload(m)\n"
        "assert again is m and m.NotFoundException().status_code == 404\n"
        "print('ok')\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


def test_importing_a_submodule_first_loads_the_root(run_python):
    proc = run_python(
        "import sys\n"
        "import vemo_core.exception.base\n"
        "names = [m for m in sys.modules if m.startswith('vemo_core')]\n"
        # sys.modules lists a module again when it finishes loading: the root
        # and what it loads first, then the package after the child its body
        # imports.
        "assert names.index('vemo_core') < names.index('vemo_core.exception.base'), names\n"
        "assert names[-2:] == ['vemo_core.exception.base', 'vemo_core.exception'], names\n"
    )
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("name", ["vemo_core.nope", "vemo_core.exception.nope"])
def test_unknown_module_is_not_found(name):
    with pytest.raises(ModuleNotFoundError) as info:
        importlib.import_module(name)
    assert info.value.name == name


def test_no_leak_warnings_at_exit(run_python):
    proc = run_python(
        "import vemo_core, vemo_core.exception\n"
        "from vemo_core.exception.base import *\n"
        "try:\n"
        "    raise NotFoundException()\n"
        "except VemoException:\n"
        "    pass\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert "leak" not in proc.stderr.lower(), proc.stderr


def test_the_library_is_cpp_only():
    tracked = subprocess.run(["git", "ls-files", "src"], cwd=ROOT, capture_output=True, text=True)
    files = tracked.stdout.split() if tracked.returncode == 0 else [
        str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*")]
    assert files and not [f for f in files if f.endswith(".py")]
