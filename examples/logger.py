"""The PII-masking log handler from a host's point of view."""

import logging
import sys


def show() -> None:
    print("\n-- PII-masking log handler --")
    from vemo_core.logger.regex_pii_logger_handler import init_regex_pii_logging_handler

    logger = logging.getLogger("example.orders")
    logger.setLevel(logging.INFO)
    logger.propagate = False
    # The masking handler goes first: every handler added after it sees the masked text.
    init_regex_pii_logging_handler("example.orders", pii_regex_process_enabled=True)
    writer = logging.StreamHandler(sys.stdout)
    writer.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s"))
    logger.addHandler(writer)

    logger.info("customer %s (NIK %s) asked for a call on %s",
                "ana.putri@example.co.id", "3201011201900001", "+62 812 3456 7890")
    logger.info("courier will call 081234567890 before delivery")
