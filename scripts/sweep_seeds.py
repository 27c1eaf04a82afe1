"""Run the property tests under many hypothesis seeds to find verdicts that depend on luck.

The suite itself is derandomized (tests/python/conftest.py), so every run of it draws the
same examples. This script draws fresh ones: it collects every hypothesis test under
tests/python (or under the paths given), then runs them once per seed with the `explore`
profile and `--hypothesis-seed=N`, a few pytest processes at a time, and prints which
tests failed under which seeds. The output of each failing run is kept in
build/logs/sweep/seed-N.log; replay one with

    VEMO_HYPOTHESIS_PROFILE=explore .venv/bin/python -m pytest --hypothesis-seed=N <test>

Usage: .venv/bin/python scripts/sweep_seeds.py [--seeds 200] [--first 0] [--jobs 3] [paths...]
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
from collections import defaultdict
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LOGS = ROOT / "build" / "logs" / "sweep"
FAILED = re.compile(r"^FAILED (\S+)", re.MULTILINE)


# Loaded into the collecting pytest with `-p sweep_seeds`: keeps the hypothesis tests only.
def pytest_collection_modifyitems(config, items):
    kept = [item for item in items if getattr(getattr(item, "obj", None), "is_hypothesis_test", False)]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *args]


def environment() -> dict[str, str]:
    env = dict(os.environ, VEMO_HYPOTHESIS_PROFILE="explore")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "scripts"), env.get("PYTHONPATH")]))
    return env


def collect(paths: list[str]) -> list[str]:
    out = subprocess.run(command("-p", "sweep_seeds", "--collect-only", "-q", *paths),
                         cwd=ROOT, env=environment(), capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    ids = [line for line in out.stdout.splitlines() if "::" in line]
    if out.returncode != 0 or not ids:
        sys.exit(f"sweep: collecting the property tests failed:\n{out.stdout}{out.stderr}")
    return ids


def run(seed: int, ids: list[str]) -> list[str]:
    out = subprocess.run(command("-q", "-rf", f"--hypothesis-seed={seed}", *ids),
                         cwd=ROOT, env=environment(), capture_output=True, text=True,
                         stdin=subprocess.DEVNULL)
    failed = FAILED.findall(out.stdout)
    if out.returncode != 0:
        LOGS.mkdir(parents=True, exist_ok=True)
        (LOGS / f"seed-{seed}.log").write_text(out.stdout + out.stderr)
        failed = failed or [f"(pytest exit {out.returncode})"]
    print(f"seed {seed}: {', '.join(failed) if failed else 'ok'}", flush=True)
    return failed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seeds", type=int, default=200, help="how many seeds (default 200)")
    parser.add_argument("--first", type=int, default=0, help="the first seed (default 0)")
    parser.add_argument("--jobs", type=int, default=3, help="pytest processes at once (default 3)")
    parser.add_argument("paths", nargs="*", default=["tests/python"])
    args = parser.parse_args()

    ids = collect(args.paths)
    print(f"sweep: {len(ids)} property tests, seeds {args.first} to {args.first + args.seeds - 1}",
          flush=True)
    seeds = range(args.first, args.first + args.seeds)
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda seed: run(seed, ids), seeds))

    by_test: dict[str, list[int]] = defaultdict(list)
    for seed, failed in zip(seeds, results):
        for test in failed:
            by_test[test].append(seed)
    if not by_test:
        print("sweep: every test passed under every seed")
        return
    print("sweep: failures (logs in build/logs/sweep):")
    for test, failing in sorted(by_test.items()):
        print(f"  {test}: seeds {' '.join(map(str, failing))}")
    sys.exit(1)


if __name__ == "__main__":
    main()
