"""Shared timing helpers for the benchmarks in this folder.

Each benchmark measures vemo_core and its baseline in the same run and prints
the ratio, so figures from different machines compare like with like.
"""

from __future__ import annotations

import statistics
import time
from typing import Callable


def per_call(fn: Callable[[], object], *, min_time: float = 0.2, repeat: int = 5) -> float:
    """Best-of-`repeat` seconds per call of `fn`, each round lasting about `min_time`."""
    number = 1
    while True:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed >= min_time / 10 or number >= 1 << 24:
            break
        number *= 4
    number = max(1, int(number * (min_time / max(elapsed, 1e-9)) / 10))
    rounds = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        rounds.append((time.perf_counter() - start) / number)
    return min(rounds)


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:8.2f} {unit}"
    return f"{seconds / 1e-9:8.2f} ns"


def compare(name: str, ours: Callable[[], object], baseline: Callable[[], object],
            *, target: str = "", min_time: float = 0.2) -> float:
    """Times both, prints one line, returns baseline/ours (above 1: we are faster)."""
    t_ours = per_call(ours, min_time=min_time)
    t_base = per_call(baseline, min_time=min_time)
    ratio = t_base / t_ours
    note = f"  (target {target})" if target else ""
    print(f"{name:<52} vemo_core {fmt_time(t_ours)}  baseline {fmt_time(t_base)}  "
          f"speed-up {ratio:6.2f}x{note}", flush=True)
    return ratio


def overhead(name: str, ours: Callable[[], object], baseline: Callable[[], object],
             *, limit_percent: float = 10.0, min_time: float = 0.3) -> float:
    """For wrappers over a dependency: prints the time added per call, in percent."""
    t_ours = statistics.median(per_call(ours, min_time=min_time) for _ in range(3))
    t_base = statistics.median(per_call(baseline, min_time=min_time) for _ in range(3))
    added = (t_ours / t_base - 1.0) * 100.0
    print(f"{name:<52} vemo_core {fmt_time(t_ours)}  baseline {fmt_time(t_base)}  "
          f"ratio {t_ours / t_base:5.3f} ({added:+.1f}%, limit +{limit_percent:.0f}%)", flush=True)
    return added


def interleaved(ours: Callable[[], object], baseline: Callable[[], object],
                calls: int) -> tuple[float, float]:
    """Times the two sides alternately, call by call, and returns the median seconds
    per call of each. Medians of interleaved calls are immune to drift of a server's
    speed during the run; which side goes first alternates, so neither gains from
    the order."""
    clock = time.perf_counter_ns
    t_ours: list[int] = []
    t_base: list[int] = []
    for i in range(calls):
        first, second, a, b = (ours, baseline, t_ours, t_base) if i % 2 else \
            (baseline, ours, t_base, t_ours)
        t0 = clock()
        first()
        t1 = clock()
        second()
        t2 = clock()
        a.append(t1 - t0)
        b.append(t2 - t1)
    return statistics.median(t_ours) * 1e-9, statistics.median(t_base) * 1e-9


def paired(name: str, ours: Callable[[], object], baseline: Callable[[], object],
           *, calls: int, target: str = "") -> float:
    """`interleaved`, printed as one line; returns ours/baseline of the medians."""
    m_ours, m_base = interleaved(ours, baseline, calls)
    ratio = m_ours / m_base
    note = f"  (target {target})" if target else ""
    print(f"{name:<52} vemo_core {fmt_time(m_ours)}  baseline {fmt_time(m_base)}  "
          f"ratio {ratio:5.3f}x ({(ratio - 1.0) * 100.0:+.1f}%){note}", flush=True)
    return ratio
