#!/usr/bin/env bash
# Prepare a development machine: system packages, the .venv with Python 3.13, the dev
# tools, and an (incremental) build + install of vemo_core into the venv.
# Safe to run again: every step is skipped when its result is already there.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT=$(pwd)
VENV="$ROOT/.venv"
LOGDIR="$ROOT/build/logs"
mkdir -p "$LOGDIR"

SCRIPT=setup
source scripts/common.sh

# ------------------------------------------------------------------ system packages

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then SUDO=(sudo); fi
fi

deb_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

APT_UPDATED=0
apt_install() {
    [ "$#" -gt 0 ] || return 0
    if [ "$(id -u)" -ne 0 ] && [ "${#SUDO[@]}" -eq 0 ]; then
        die "missing Debian packages: $* (not root and no sudo; install them and run again)"
    fi
    if [ "$APT_UPDATED" -eq 0 ]; then
        say "apt-get update"
        quiet apt-update "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
        APT_UPDATED=1
    fi
    say "installing $*"
    quiet apt-install "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "$@"
}

missing=()
compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null || deb_installed postgresql || missing+=(postgresql)
command -v redis-server >/dev/null 2>&1 || missing+=(redis-server)
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v make >/dev/null 2>&1 || missing+=(make)
compgen -G "/usr/lib/*/cmake/GTest/GTestConfig.cmake" >/dev/null \
    || compgen -G "/usr/lib/cmake/GTest/GTestConfig.cmake" >/dev/null \
    || deb_installed libgtest-dev || missing+=(libgtest-dev)
apt_install "${missing[@]}"

# ------------------------------------------------------------------------- Python 3.13

is_py313() {
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

find_python() {
    local candidates=() root
    if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
        candidates+=($(compgen -G "$root/versions/3.13*/bin/python3.13" | sort -V -r))
    fi
    # pyenv may be installed without being on PATH (e.g. a non-login shell in CI).
    root=${PYENV_ROOT:-$HOME/.pyenv}
    candidates+=($(compgen -G "$root/versions/3.13*/bin/python3.13" | sort -V -r))
    candidates+=("$(command -v python3.13 2>/dev/null || true)" /usr/bin/python3.13)
    local c
    for c in "${candidates[@]}"; do
        # A pyenv shim exists even when its version is not selected: try it, not just find it.
        if is_py313 "$c"; then echo "$c"; return 0; fi
    done
    return 1
}

if [ -n "${PYTHON:-}" ]; then
    is_py313 "$PYTHON" || die "\$PYTHON=$PYTHON is not a working Python 3.13"
    PY=$PYTHON
elif ! PY=$(find_python); then
    apt_install python3.13 python3.13-venv python3.13-dev
    PY=$(find_python) || die "no Python 3.13 found (pyenv, PATH, /usr/bin) and none could be installed"
fi

if [ -x "$VENV/bin/python" ] && ! is_py313 "$VENV/bin/python"; then
    say "recreating .venv (its python is not 3.13)"
    rm -rf "$VENV"
fi
if [ ! -x "$VENV/bin/python" ]; then
    say "creating .venv with $PY"
    quiet venv "$PY" -m venv "$VENV"
fi

# ------------------------------------------------------------------- dev requirements

install_dev_requirements "$VENV"

# ------------------------------------------------------------------ build the library

# The persistent build dir keeps C++ rebuilds incremental.
say "building and installing vemo_core (log: build/logs/pip-install.log)"
quiet pip-install "$VENV/bin/pip" install --disable-pip-version-check \
    --no-build-isolation -Cbuild-dir=build/wheel .

version=$("$VENV/bin/python" -c 'import importlib.metadata as m; print(m.version("vemo_core"))' 2>/dev/null || echo "?")
say "ready: $("$VENV/bin/python" -V 2>&1) in .venv, vemo_core $version installed (build dir build/wheel)"
