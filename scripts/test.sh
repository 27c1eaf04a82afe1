#!/usr/bin/env bash
# All tests: the native GoogleTest suite (ctest), then the Python suite (pytest).
# Extra arguments go to pytest, e.g. `bash scripts/test.sh -k cache -x`.
# pytest runs even when the native tests failed; the exit code is non-zero if either failed.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh

mkdir -p build/logs
JOBS=$(nproc 2>/dev/null || echo 2)

# Configure and build quietly (logs in build/logs), run the tests loudly.
native() {
    echo "== native tests (ctest) =="
    if ! cmake -S . -B build/native -DVEMO_NATIVE_TESTS=ON -DVEMO_PYTHON_MODULE=OFF \
            -DCMAKE_BUILD_TYPE=Debug >build/logs/native-configure.log 2>&1; then
        echo "test: cmake configure failed:" >&2
        tail -n 100 build/logs/native-configure.log >&2
        return 1
    fi
    if ! cmake --build build/native -j "$JOBS" >build/logs/native-build.log 2>&1; then
        echo "test: native build failed:" >&2
        tail -n 150 build/logs/native-build.log >&2
        return 1
    fi
    ctest --test-dir build/native --output-on-failure --no-tests=error
}

native_rc=0
native </dev/null || native_rc=$?

echo "== python tests (pytest) =="
python_rc=0
.venv/bin/python -m pytest tests/python "$@" </dev/null || python_rc=$?

if [ "$native_rc" -ne 0 ] || [ "$python_rc" -ne 0 ]; then
    if [ "$native_rc" -ne 0 ]; then
        echo "test: native tests FAILED (exit $native_rc)" >&2
    fi
    if [ "$python_rc" -eq 5 ]; then
        echo "test: pytest collected no tests" >&2
    elif [ "$python_rc" -ne 0 ]; then
        echo "test: python tests FAILED (exit $python_rc)" >&2
    fi
    exit 1
fi
