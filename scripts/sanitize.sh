#!/usr/bin/env bash
# The native tests and the Python tests with AddressSanitizer and UndefinedBehaviorSanitizer.
#
# Builds the extension and the native GoogleTest tests with both sanitizers into build/sanitize
# (the extension is installed into its own venv, build/sanitize/venv), runs ctest, then pytest
# with the ASan runtime preloaded into the (unsanitized) interpreter. Extra arguments go to
# pytest, e.g. `bash scripts/sanitize.sh tests/python/runtime -x`; without any, the whole suite.
#
# The throwaway PostgreSQL and Redis servers are started by the ordinary .venv, outside the
# preload, and handed to pytest through VEMO_TEST_DATABASE_URL / VEMO_TEST_REDIS_URL (when
# those are already set, the servers they name are used). Interpreters the tests start inherit
# the preload, so they run the sanitized extension too.
#
# Every sanitizer report, of any process, is written to build/sanitize/reports; the run fails
# when a test fails or when any report was written, and prints the reports. ASAN_OPTIONS and
# UBSAN_OPTIONS from the environment are appended to the defaults below (later ones win).
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
bash scripts/setup.sh

SAN="$ROOT/build/sanitize"
VENV="$SAN/venv"
REPORTS="$SAN/reports"
LOGDIR="$SAN/logs"
JOBS=$(nproc 2>/dev/null || echo 2)
mkdir -p "$LOGDIR"

SCRIPT=sanitize
source scripts/common.sh

# The preload: ASan's runtime, and the C++ runtime beside it, since ASan finds the
# __cxa_throw it intercepts only in a library loaded before it starts (the interpreter
# itself does not link libstdc++; without it the first C++ throw aborts the process).
PRELOAD=""
for lib in libasan.so libstdc++.so; do
    path=$(g++ -print-file-name="$lib")
    [ -e "$path" ] || die "g++ has no $lib (install the package of this g++ that holds it)"
    PRELOAD="$PRELOAD${PRELOAD:+ }$(readlink -f "$path")"
done

# ------------------------------------------------------------------------------ build

# The venv takes the same Python as .venv.
if [ ! -x "$VENV/bin/python" ]; then
    base=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
    say "creating $VENV with $base"
    quiet venv "$base" -m venv "$VENV"
fi
install_dev_requirements "$VENV"

say "building the sanitized extension (log: $LOGDIR/pip-install.log)"
quiet pip-install "$VENV/bin/pip" install --disable-pip-version-check --no-build-isolation \
    -Cbuild-dir="$SAN/wheel" -Ccmake.build-type=RelWithDebInfo -Ccmake.define.VEMO_SANITIZE=ON .

say "building the sanitized native tests (log: $LOGDIR/native-build.log)"
quiet native-configure cmake -S . -B "$SAN/native" -DVEMO_NATIVE_TESTS=ON -DVEMO_PYTHON_MODULE=OFF \
    -DVEMO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
quiet native-build cmake --build "$SAN/native" -j "$JOBS"

# ------------------------------------------------------------------------------- run

rm -rf "$REPORTS"
mkdir -p "$REPORTS"

# UBSan goes on after a report, so one run lists them all; ASan stops the process at its
# first. Reports go to files: a test that runs a fresh interpreter keeps its stderr.
UBSAN="print_stacktrace=1:halt_on_error=0:log_path=$REPORTS/ubsan"
ASAN="detect_stack_use_after_return=1:check_initialization_order=1:log_path=$REPORTS/asan"

echo "== native tests (ctest, sanitized) =="
native_rc=0
ASAN_OPTIONS="$ASAN:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="$UBSAN:${UBSAN_OPTIONS:-}" \
    ctest --test-dir "$SAN/native" --output-on-failure --no-tests=error -j "$JOBS" </dev/null \
    || native_rc=$?

echo "== python tests (pytest, sanitized) =="
python_rc=0
ASAN_OPTIONS="detect_leaks=0:$ASAN:${ASAN_OPTIONS:-}" UBSAN_OPTIONS="$UBSAN:${UBSAN_OPTIONS:-}" \
VEMO_SANITIZE_PRELOAD="$PRELOAD" VEMO_SANITIZE_PYTHON="$VENV/bin/python" \
    .venv/bin/python - "$@" <<'EOF' || python_rc=$?
import os
import subprocess
import sys

sys.path.insert(0, "scripts")
import services  # noqa: E402

# This interpreter and the servers it starts run without the preload. pytest runs with it:
# the interpreter is not instrumented, so the sanitizer's runtime must come first;
# detect_leaks=0 spares the interpreter's deliberate leaks at exit, and
# PYTHONMALLOC=malloc puts every Python object under ASan's allocator, so an overrun of
# one is caught. Interpreters the tests start inherit all of it.
env = dict(os.environ, LD_PRELOAD=os.environ["VEMO_SANITIZE_PRELOAD"], PYTHONMALLOC="malloc")
python = env.pop("VEMO_SANITIZE_PYTHON")
del env["VEMO_SANITIZE_PRELOAD"]

with services.postgres() as database_url, services.redis() as (host, port):
    env[services.DATABASE_URL_ENV] = database_url
    env.setdefault(services.REDIS_URL_ENV, f"redis://{host}:{port}/0")
    rc = subprocess.run([python, "-m", "pytest", *sys.argv[1:]], env=env,
                        stdin=subprocess.DEVNULL).returncode
sys.exit(rc)
EOF

shopt -s nullglob
reports=("$REPORTS"/*)
if [ "${#reports[@]}" -gt 0 ]; then
    for report in "${reports[@]}"; do
        echo "== sanitizer report: $report =="
        cat "$report"
    done
fi

status=0
if [ "$native_rc" -ne 0 ]; then echo "sanitize: native tests FAILED (exit $native_rc)" >&2; status=1; fi
if [ "$python_rc" -ne 0 ]; then echo "sanitize: python tests FAILED (exit $python_rc)" >&2; status=1; fi
if [ "${#reports[@]}" -gt 0 ]; then
    echo "sanitize: ${#reports[@]} sanitizer report(s) in $REPORTS" >&2
    status=1
fi
[ "$status" -eq 0 ] && say "clean: all tests passed, no sanitizer report"
exit "$status"
