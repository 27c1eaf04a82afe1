"""RegexLoggerHandler: the native matcher against the same handler on `re`.

The baseline is the same handler class with every pattern replaced by an equal compiled
pattern, which sends the masking through the interpreter's `re` module and the text's own
replace, as a plain Python handler would do it. Both mask the same records in the same run.
The main figures are records per second through the handler's `emit` (flag check, the
record's getMessage, masking, storing msg and args); the figures through `handle`, the
way the logging framework calls a handler, add the filter check and the handler's lock,
the same for both (the handler's handle is native too; logging.Handler.handle, in Python,
is timed on the native side alone for comparison). Run with:

    .venv/bin/python bench/bench_logger.py
"""

from __future__ import annotations

import functools
import logging
import random
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchlib import fmt_time, per_call  # noqa: E402


def both(ours, baseline, *, rounds=5, min_time=0.2):
    """Best seconds per call of each, measured in alternating rounds.

    Alternating keeps a passing load on a shared machine from landing on one side only.
    """
    t_ours, t_base = [], []
    for _ in range(rounds):
        t_ours.append(per_call(ours, min_time=min_time, repeat=1))
        t_base.append(per_call(baseline, min_time=min_time, repeat=1))
    return min(t_ours), min(t_base)

from vemo_core.logger.regex_pii_logger_handler import RegexLoggerHandler  # noqa: E402


class ThroughRe(RegexLoggerHandler):
    """Equal patterns (the flag only changes the cache key), so masking goes through `re`."""

    REGEX_KTP = re.compile(RegexLoggerHandler.REGEX_KTP.pattern, re.UNICODE)
    REGEX_NPWP = re.compile(RegexLoggerHandler.REGEX_NPWP.pattern, re.UNICODE)
    REGEX_PHONE_NUMBER = [re.compile(p.pattern, re.UNICODE)
                          for p in RegexLoggerHandler.REGEX_PHONE_NUMBER]
    REGEX_EMAIL_ADDRESS = re.compile(RegexLoggerHandler.REGEX_EMAIL_ADDRESS.pattern, re.UNICODE)


ORDINARY = [
    "GET /api/v1/orders/84213 200 34.2ms user_agent=Mozilla/5.0 (X11; Linux x86_64) request_id=9f2c1e7a",
    "order 84213 status changed from pending to shipped (warehouse JKT-2, courier jne, 3 items)",
    "db pool: 12 active, 4 idle, waited 0.8 ms for a connection; statement took 12.41 ms",
    "cache miss for key token:client-1:user-1:token-1, loading from repository",
    "payment gateway answered 201 Created in 412 ms, invoice INV/2024/05/000123 settled",
    "retrying request to https://api.partner.example/v2/stock?sku=AB-1200 (attempt 2 of 5)",
    "worker 7 finished batch 2024-05-01T12:00:01Z with 1250 rows, 3 rejected, 0 errors",
    "Traceback (most recent call last): File \"/srv/app/orders/service.py\", line 218, in ship",
    "user session refreshed, expires_at=1714564801 scopes=[orders:read, orders:write]",
    "feature flag new-checkout evaluated to true for tenant acme-id (rollout 25%)",
    "kafka consumer lag on topic orders.events partition 3 is 1742 messages",
    "uploaded report monthly-sales-2024-04.csv (2.4 MB) to bucket reports-prod in 1.9 s",
]

PERSONAL = [
    "new user registered: email=ana.putri@example.co.id phone=081234567890",
    "KYC check passed for NIK 3201011201900001, NPWP 01.234.567.8-901.234",
    "sending OTP to +62 812 3456 7890 for login of budi.santoso@mail.example.com",
    "customer 0812-3456-7890 asked to change address; ticket #55123 opened",
    "invoice for PT Maju (NPWP 02.345.678.9-012.345) mailed to finance@maju.example.id",
    "courier called 6281234567890 about order 84213; customer not at home",
]


def records_of(lines):
    return [logging.LogRecord("app", logging.INFO, __file__, 1, line, (), None) for line in lines]


def through(handler, lines, method="emit"):
    records = records_of(lines)
    pairs = list(zip(records, lines))
    call = method if callable(method) else getattr(handler, method)

    def run():
        for record, line in pairs:
            record.msg = line
            record.args = ()
            call(record)

    return run


def long_line(size, rng, personal_data=True):
    """A realistic long line: a JSON-ish payload dump, with some personal data in it."""
    words = ["status", "ok", "items", "sku", "AB-1200", "qty", "3", "price", "125000.00", "note",
             "deliver before noon", "warehouse", "JKT-2", "true", "null", "2024-05-01T12:00:01Z"]
    def n(digits):
        return f"{rng.randrange(10 ** digits):0{digits}d}"

    personal = [
        lambda: f"user.{n(5)}@example.co.id",
        lambda: f"081{n(9)}",
        lambda: f"{n(8)}12{n(6)}",
        lambda: f"+62 812 {n(4)} {n(4)}",
        lambda: f"{n(2)}.{n(3)}.{n(3)}.{n(1)}-{n(3)}.{n(3)}",
    ]
    parts = []
    length = 0
    while length < size:
        if personal_data and len(parts) % 8 == 5:
            part = f'"contact": "{personal[len(parts) // 8 % len(personal)]()}", '
        else:
            part = f'"{rng.choice(words)}": "{rng.choice(words)}", '
        parts.append(part)
        length += len(part)
    return "".join(parts)[:size]


def main() -> None:
    native = RegexLoggerHandler(True)
    general = ThroughRe(True)
    for line in ORDINARY + PERSONAL:
        assert native.process_message_using_regex(line) == general.process_message_using_regex(line)

    ratios = {}
    for method in ("emit", "handle"):
        print(f"records per second through RegexLoggerHandler.{method}: native matcher vs `re`")
        for name, lines in (("ordinary lines (no personal data)", ORDINARY),
                            ("lines with personal data", PERSONAL),
                            ("mixed corpus (3 ordinary : 1 personal)",
                             ORDINARY * 3 + PERSONAL * 2)):
            t_native, t_re = both(through(native, lines, method), through(general, lines, method))
            t_native, t_re = t_native / len(lines), t_re / len(lines)
            ratios[method, name] = t_re / t_native
            print(f"  {name:<40} native {1 / t_native:>11,.0f}/s  re {1 / t_re:>9,.0f}/s  "
                  f"speed-up {t_re / t_native:6.1f}x", flush=True)
        print()

    # Each size handles 64 KB of distinct lines per round, so that no size gets to run
    # over one short line until the processor has learnt it by heart.
    print("long lines (JSON-ish payloads, 64 KB of distinct lines per size), through emit: "
          "time per byte")
    per_byte = {}
    for label, personal in (("with personal data", True), ("without personal data", False)):
        rng = random.Random(15)
        for size in (1024, 4096, 16384, 65536):
            lines = [long_line(size, rng, personal) for _ in range(65536 // size)]
            for line in lines[:4]:
                assert (native.process_message_using_regex(line)
                        == general.process_message_using_regex(line))
            t_native = per_call(through(native, lines), min_time=0.1) / len(lines)
            per_byte[label, size] = t_native / size
            note = ""
            if size in (4096, 65536):
                t_re = per_call(through(general, lines[:1]), min_time=0.1, repeat=3)
                note = f"  re {fmt_time(t_re)}  speed-up {t_re / t_native:6.1f}x"
            print(f"  {label:<22} {size // 1024:>3} KB  native {fmt_time(t_native)}  "
                  f"({per_byte[label, size] * 1e9:5.2f} ns/byte){note}", flush=True)
        print(f"  {label:<22} time per byte, 64 KB against 1 KB: "
              f"{per_byte[label, 65536] / per_byte[label, 1024]:.2f}x (flat: about 1)")

    rng = random.Random(16)
    blob = "token=" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789.-_") for _ in range(16384))
    t_native = per_call(through(native, [blob]), min_time=0.1)
    t_re = per_call(through(general, [blob]), min_time=0.1, repeat=1)
    print(f"  native {fmt_time(t_native)}  re {fmt_time(t_re)}  speed-up {t_re / t_native:8.0f}x")

    t_ours, t_base = both(through(native, ORDINARY, "handle"),
                          through(native, ORDINARY, functools.partial(logging.Handler.handle, native)))
    print(f"\nordinary lines, native side: RegexLoggerHandler.handle {fmt_time(t_ours / len(ORDINARY))}"
          f" per record, logging.Handler.handle {fmt_time(t_base / len(ORDINARY))}")
    print(f"\nordinary lines through emit: {ratios['emit', 'ordinary lines (no personal data)']:.1f}x "
          f"(goal >= 15x); through handle: {ratios['handle', 'ordinary lines (no personal data)']:.1f}x")


if __name__ == "__main__":
    main()
