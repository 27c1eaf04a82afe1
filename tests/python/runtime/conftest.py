"""The runtime toolkit is tested through a small test-only extension module,
built here from the same sources as the library (incremental after the first
build)."""

import importlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build" / "probe"


def _run(cmd):
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    if proc.returncode:
        pytest.fail(f"{' '.join(map(str, cmd))} failed:\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")


@pytest.fixture(scope="session")
def probe():
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    _run(["cmake", "-S", ".", "-B", str(BUILD), *generator, "-DCMAKE_BUILD_TYPE=Release",
          "-DVEMO_PYTHON_MODULE=OFF", "-DVEMO_TOOLKIT_PROBE=ON",
          f"-DPython_EXECUTABLE={sys.executable}"])
    _run(["cmake", "--build", str(BUILD), "--target", "vemo_toolkit_probe", "-j", "4"])
    sys.path.insert(0, str(BUILD))
    try:
        return importlib.import_module("vemo_toolkit_probe")
    finally:
        sys.path.remove(str(BUILD))
