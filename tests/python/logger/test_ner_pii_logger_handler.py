"""vemo_core.logger.ner_pii_logger_handler: masking by an outside NER service.

The service is a real HTTP server on 127.0.0.1, started by the tests, whose answer each
test chooses.
"""

from __future__ import annotations

import inspect
import json
import logging
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
import requests

from vemo_core.logger import ner_pii_logger_handler as module
from vemo_core.logger.ner_pii_logger_handler import NerLoggerHandler, init_ner_pii_logging_handler

ENTITIES = ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]


class NerService:
    """A small NER stand-in: records each request and answers as `mode` says."""

    def __init__(self):
        self.mode = "ok"
        self.requests = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                raw = self.rfile.read(int(self.headers["Content-Length"]))
                service.requests.append({
                    "path": self.path,
                    "content_type": self.headers["Content-Type"],
                    "body": json.loads(raw),
                    "raw": raw,
                })
                text = json.loads(raw)["text"]
                mode = service.mode
                if mode == "slow":
                    time.sleep(3.6)
                status, payload = {
                    "ok": (200, {"masked": f"<{text}>", "entities": []}),
                    "slow": (200, {"masked": f"<{text}>"}),
                    "missing": (200, {"other": "x"}),
                    "error": (500, {"masked": "never used"}),
                    "not-json": (200, "<html>not json</html>"),
                    "percent": (200, {"masked": "100% <PHONE>"}),
                    "number": (200, {"masked": 42}),
                    "array": (200, ["masked"]),
                    "string": (200, "masked"),
                    "integer": (200, 7),
                    "null": (200, None),
                }[mode]
                body = payload.encode() if mode == "not-json" else json.dumps(payload).encode()
                try:
                    self.send_response(status)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except OSError:
                    pass  # the client gave up (time-out)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/mask"
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def service():
    s = NerService()
    yield s
    s.close()


@pytest.fixture
def refused_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}/mask"


def make_record(msg, args=()):
    return logging.LogRecord("t", logging.INFO, __file__, 1, msg, args, None)


# ------------------------------------------------------------------------- the module


def test_module_and_class_shape():
    assert module.requests is requests and module.logging is logging
    assert issubclass(NerLoggerHandler, logging.Handler)
    assert NerLoggerHandler.__doc__ == "Handler for preprocessing log messages using NER."
    assert {"__init__", "process_message_using_ner", "emit"} <= set(vars(NerLoggerHandler))
    assert not set(vars(NerLoggerHandler)) & {"handle", "format", "handleError"}
    assert list(inspect.signature(NerLoggerHandler).parameters) == [
        "api_url", "api_field", "pii_ner_process_enabled"]
    assert list(inspect.signature(init_ner_pii_logging_handler).parameters) == [
        "logger_name", "api_url", "api_field", "pii_ner_process_enabled"]


def test_constructor_stores_its_fields_unchecked():
    handler = NerLoggerHandler("http://x/", "masked")
    assert (handler.api_url, handler.api_field, handler.pii_ner_process_enabled) == (
        "http://x/", "masked", False)
    assert handler.level == logging.NOTSET and handler.formatter is None
    assert handler.filters == [] and handler.name is None
    handler = NerLoggerHandler(None, 3, "yes")
    assert (handler.api_url, handler.api_field, handler.pii_ner_process_enabled) == (None, 3, "yes")


# --------------------------------------------------------------------------- requests


def test_the_request(service, monkeypatch):
    calls = []
    real_post = requests.post

    def recording_post(*args, **kwargs):
        calls.append((args, kwargs))
        return real_post(*args, **kwargs)

    monkeypatch.setattr(requests, "post", recording_post)
    handler = NerLoggerHandler(service.url, "masked", True)
    record = make_record("user %s at %s", ("ana@example.com", "081234567890"))
    handler.handle(record)

    (sent,) = service.requests
    assert sent["path"] == "/mask"
    assert sent["content_type"] == "application/json"
    assert sent["body"] == {"text": "user ana@example.com at 081234567890", "entities": ENTITIES}
    assert list(sent["body"]) == ["text", "entities"]
    ((args, kwargs),) = calls
    assert args == (service.url,)
    assert kwargs == {"json": sent["body"], "timeout": 3}
    assert (record.msg, record.args) == ("<user ana@example.com at 081234567890>", ())


@pytest.mark.parametrize(("mode", "expected"), [
    ("ok", "<call 081234567890>"),
    ("number", 42),
    ("missing", "call 081234567890"),
    ("error", "call 081234567890"),
    ("not-json", "call 081234567890"),
    # A JSON answer that is no object has no member to read.
    ("array", "call 081234567890"),
    ("string", "call 081234567890"),
    ("integer", "call 081234567890"),
    ("null", "call 081234567890"),
])
def test_answers(service, mode, expected):
    service.mode = mode
    handler = NerLoggerHandler(service.url, "masked", True)
    record = make_record("call %s", ("081234567890",))
    handler.handle(record)
    assert (record.msg, record.args) == (expected, ())
    assert len(service.requests) == 1
    assert handler.process_message_using_ner("call 081234567890") == expected


def test_a_refused_connection_gives_the_message(refused_url):
    handler = NerLoggerHandler(refused_url, "masked", True)
    record = make_record("call %s", ("081234567890",))
    handler.handle(record)
    assert (record.msg, record.args) == ("call 081234567890", ())


def test_a_slow_service_times_out_after_three_seconds(service):
    service.mode = "slow"
    handler = NerLoggerHandler(service.url, "masked", True)
    record = make_record("call %s", ("081234567890",))
    start = time.monotonic()
    handler.handle(record)
    elapsed = time.monotonic() - start
    assert (record.msg, record.args) == ("call 081234567890", ())
    assert 2.9 <= elapsed < 3.5


def test_errors_outside_the_request_family_pass_on(monkeypatch):
    def post(*args, **kwargs):
        raise ValueError("not a request error")

    monkeypatch.setattr(requests, "post", post)
    with pytest.raises(ValueError):
        NerLoggerHandler("http://x/", "masked", True).process_message_using_ner("m")


def test_the_request_library_is_looked_up_at_call_time(monkeypatch):
    class Answer:
        def raise_for_status(self):
            pass

        def json(self):
            return {"masked": "from the stand-in"}

    class StandIn:
        exceptions = requests.exceptions

        @staticmethod
        def post(url, json, timeout):
            return Answer()

    monkeypatch.setattr(module, "requests", StandIn)
    assert NerLoggerHandler("http://x/", "masked", True).process_message_using_ner("m") == (
        "from the stand-in")


# ------------------------------------------------------------------------------- emit


@pytest.mark.parametrize(("enabled", "url"), [(False, "service"), (True, ""), (True, None)])
def test_no_request_without_the_switch_or_a_url(service, enabled, url):
    handler = NerLoggerHandler(service.url if url == "service" else url, "masked", enabled)
    record = make_record("call %s", ("081234567890",))
    handler.handle(record)
    assert (record.msg, record.args) == ("call %s", ("081234567890",))
    assert service.requests == []


def test_fields_are_read_at_every_record(service):
    handler = NerLoggerHandler("", "masked")
    handler.handle(make_record("one"))
    handler.pii_ner_process_enabled = True
    handler.api_url = service.url
    handler.api_field = "entities"
    record = make_record("two")
    handler.handle(record)
    assert record.msg == []
    assert [r["body"]["text"] for r in service.requests] == ["two"]


def test_a_percent_sign_in_the_answer_is_written_unchanged(service):
    service.mode = "percent"
    handler = NerLoggerHandler(service.url, "masked", True)
    record = make_record("call %s", ("081234567890",))
    handler.handle(record)
    assert logging.Formatter("%(message)s").format(record) == "100% <PHONE>"


def test_arguments_that_do_not_fit_leave_the_record_alone(service, monkeypatch):
    reported = []
    monkeypatch.setattr(NerLoggerHandler, "handleError", lambda self, r: reported.append(r))
    logger = logging.Logger("standalone")
    seen = []
    later = logging.Handler()
    later.emit = lambda record: seen.append((record.msg, record.args))
    logger.addHandler(NerLoggerHandler(service.url, "masked", True))
    logger.addHandler(later)
    logger.warning("%d for 081234567890", "x")
    assert seen == [("%d for 081234567890", ("x",))]
    assert reported == [] and service.requests == []


def test_records_of_its_own_request_pass_through(service):
    # With debug records on, the HTTP library's own records reach a handler on the
    # root logger on the same thread while its request is in flight.
    root = logging.getLogger()
    old_level = root.level
    handler = NerLoggerHandler(service.url, "masked", True)
    seen = []
    later = logging.Handler()
    later.emit = lambda record: seen.append((record.name, record.msg, record.args))
    root.addHandler(handler)
    root.addHandler(later)
    root.setLevel(logging.DEBUG)
    try:
        logging.getLogger("vemo.test.app").info("call %s", "081234567890")
    finally:
        root.setLevel(old_level)
        root.removeHandler(handler)
        root.removeHandler(later)
    assert len(service.requests) == 1
    library = [entry for entry in seen if entry[0].startswith("urllib3")]
    assert library, seen
    for name, msg, args in library:
        assert not (isinstance(msg, str) and msg.startswith("<")), (name, msg)
    assert seen[-1] == ("vemo.test.app", "<call 081234567890>", ())


def test_a_direct_call_does_not_recurse_either(service):
    root = logging.getLogger()
    old_level = root.level
    handler = NerLoggerHandler(service.url, "masked", True)
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    try:
        assert handler.process_message_using_ner("hello") == "<hello>"
    finally:
        root.setLevel(old_level)
        root.removeHandler(handler)
    assert [r["body"]["text"] for r in service.requests] == ["hello"]


def test_other_threads_are_still_masked(service):
    handler = NerLoggerHandler(service.url, "masked", True)
    records = [make_record(f"m{i}") for i in range(4)]
    threads = [threading.Thread(target=handler.handle, args=(r,)) for r in records]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [r.msg for r in records] == [f"<m{i}>" for i in range(4)]
    assert len(service.requests) == 4


def test_a_replaced_process_step_is_used(service):
    class Local(NerLoggerHandler):
        def process_message_using_ner(self, message):
            return message.upper()

    record = make_record("call %s", ("x",))
    Local(service.url, "masked", True).handle(record)
    assert (record.msg, record.args) == ("CALL X", ())
    assert service.requests == []


# ---------------------------------------------------------------------------- install


def test_install_adds_a_switched_off_handler(service):
    logger = logging.getLogger("vemo.test.ner_pii")
    try:
        assert init_ner_pii_logging_handler(logger.name, service.url, "masked") is None
        assert init_ner_pii_logging_handler(logger.name, service.url, "masked", True) is None
        first, second = logger.handlers[-2:]
        assert type(first) is NerLoggerHandler and type(second) is NerLoggerHandler
        assert (first.api_url, first.api_field, first.pii_ner_process_enabled) == (
            service.url, "masked", False)
        assert second.pii_ner_process_enabled is True
        assert first.level == logging.NOTSET and logger.level == logging.NOTSET
    finally:
        for h in list(logger.handlers):
            logger.removeHandler(h)


def test_two_handlers_make_two_requests(service):
    logger = logging.Logger("standalone")
    logger.addHandler(NerLoggerHandler(service.url, "masked", True))
    logger.addHandler(NerLoggerHandler(service.url, "masked", True))
    seen = []
    later = logging.Handler()
    later.emit = lambda record: seen.append(record.msg)
    logger.addHandler(later)
    logger.error("x")
    assert [r["body"]["text"] for r in service.requests] == ["x", "<x>"]
    assert seen == ["<<x>>"]
