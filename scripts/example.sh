#!/usr/bin/env bash
# The main job: set up (build + install vemo_core into .venv), then run examples/main.py.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/main.py "$@"
