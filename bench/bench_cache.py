"""RedisCacheService.get/set against plain redis-py doing the same commands.

Both sides talk to the same Redis server through a pooled client that decodes
replies, so the difference is what the library adds per call (the goal: at
most +10%). A loopback round trip is ~100 us and jitters by several percent
between runs, so each comparison runs TRIALS times through benchlib.overhead
and the median decides; a second table times the two sides call by call,
interleaved, whose medians are immune to that drift.

Run: PYTHONPATH=build/dev python bench/bench_cache.py
With VEMO_TEST_REDIS_URL set (redis://host:port/db) that server is used;
otherwise a throwaway redis-server is started and stopped.
"""

from __future__ import annotations

import json
import os
import statistics
import sys
from pathlib import Path

import redis as redis_py

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
sys.path.insert(0, str(ROOT / "scripts"))

import benchlib  # noqa: E402
import services  # noqa: E402
from services import redis as redis_service  # noqa: E402

from vemo_core.cache import RedisCacheService  # noqa: E402

LIMIT = 10.0
TRIALS = 3
PAIRED_CALLS = 5000


def main() -> int:
    url = os.environ.get(services.REDIS_URL_ENV)
    db = services.parse_redis_url(url)[2] if url else 0
    with redis_service() as (host, port):
        ours = RedisCacheService(host=host, port=port, db=db)
        plain = redis_py.Redis(connection_pool=redis_py.ConnectionPool(
            host=host, port=port, db=db, decode_responses=True))
        key = "vemo:bench:cache"
        missing = key + ":missing"
        value = json.dumps({"revoked": False, "expires_at": 1_700_000_000})
        plain.set(key, value)
        assert ours.get(key) == plain.get(key) == value

        cases = [
            ("RedisCacheService.get (hit)", lambda: ours.get(key), lambda: plain.get(key)),
            ("RedisCacheService.get (miss)", lambda: ours.get(missing),
             lambda: plain.get(missing)),
            ("RedisCacheService.set (no ttl)", lambda: ours.set(key, value),
             lambda: plain.set(key, value)),
            ("RedisCacheService.set (ttl)", lambda: ours.set(key, value, ttl=600),
             lambda: plain.set(key, value, ex=600)),
        ]
        verdicts = []
        for name, ours_fn, base_fn in cases:
            trials = [benchlib.overhead(name, ours_fn, base_fn, limit_percent=LIMIT)
                      for _ in range(TRIALS)]
            verdicts.append((name, statistics.median(trials)))
        print("\ninterleaved call by call, median per call:")
        for name, ours_fn, base_fn in cases:
            benchlib.paired(name, ours_fn, base_fn, calls=PAIRED_CALLS)

        plain.delete(key)
        ours.client.close()
        plain.close()

    print("\nmedian of the overhead trials:")
    for name, added in verdicts:
        print(f"  {name:<50} {added:+.1f}%")
    worst = max(added for _, added in verdicts)
    print(f"worst {worst:+.1f}% (limit +{LIMIT:.0f}%): {'ok' if worst <= LIMIT else 'OVER'}")
    return 0 if worst <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
