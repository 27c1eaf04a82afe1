"""vemo_core.logger.regex_pii_logger_handler: masking by the regular-expression rules.

The masking is checked against a plain transcription of the rule over the interpreter's
own `re` patterns: on a table of worked examples and on generated text.
"""

from __future__ import annotations

import inspect
import logging
import re
import textwrap
import threading

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vemo_core.logger import regex_pii_logger_handler as module
from vemo_core.logger.regex_pii_logger_handler import (
    RegexLoggerHandler,
    init_regex_pii_logging_handler,
)

KTP = r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])"
NPWP = r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)"
PHONES = [
    r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b",
    r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b",
]
EMAIL = r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})"


def _rule(text, pattern, keep, middle, first_group=False):
    for found in re.compile(pattern).findall(text):
        taken = found[0] if first_group else found
        text = text.replace(taken, taken[:keep] + middle + taken[-keep:])
    return text


def ref_ktp(text):
    return _rule(text, KTP, 2, "******", first_group=True)


def ref_npwp(text):
    return _rule(text, NPWP, 2, ".***.***.")


def ref_phone(text):
    for pattern in PHONES:
        text = _rule(text, pattern, 4, "******")
    return text


def ref_email(text):
    return _rule(text, EMAIL, 2, "******")


def reference(text):
    return ref_email(ref_phone(ref_npwp(ref_ktp(text))))


class ThroughRe(RegexLoggerHandler):
    """Replaces every pattern by an equal one, which sends masking through `re`."""

    REGEX_KTP = re.compile(KTP, re.UNICODE)
    REGEX_NPWP = re.compile(NPWP, re.UNICODE)
    REGEX_PHONE_NUMBER = [re.compile(p, re.UNICODE) for p in PHONES]
    REGEX_EMAIL_ADDRESS = re.compile(EMAIL, re.UNICODE)


@pytest.fixture
def handler():
    return RegexLoggerHandler(True)


def make_record(msg, args=(), **extra):
    record = logging.LogRecord("t", logging.INFO, __file__, 1, msg, args, None)
    record.__dict__.update(extra)
    return record


# --------------------------------------------------------------------------- the module


def test_module_and_package(run_python):
    import vemo_core.logger as package

    assert package.__doc__ == "Logger Modules."
    # Only the submodules that were imported appear on the package.
    assert {n for n in vars(package) if not n.startswith("_")} <= {
        "regex_pii_logger_handler", "ner_pii_logger_handler"}
    assert module.__doc__.splitlines()[0] == "Logger handler for regex-based preprocessing."
    assert module.logging is logging and module.re is re
    result = run_python(textwrap.dedent("""
        import sys
        import vemo_core.logger
        print(sorted(n for n in sys.modules if n.startswith("vemo_core.logger")))
        print(sorted(n for n in vars(vemo_core.logger) if not n.startswith("_")))
    """))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["['vemo_core.logger']", "[]"]


def test_class_shape():
    assert issubclass(RegexLoggerHandler, logging.Handler)
    assert RegexLoggerHandler.__doc__ == "Handler for preprocessing log messages using regex."
    assert RegexLoggerHandler.__module__ == module.__name__
    patterns = {
        "REGEX_KTP": KTP, "REGEX_NPWP": NPWP, "REGEX_EMAIL_ADDRESS": EMAIL,
    }
    for name, text in patterns.items():
        pattern = getattr(RegexLoggerHandler, name)
        assert isinstance(pattern, re.Pattern)
        assert (pattern.pattern, pattern.flags) == (text, re.UNICODE)
    phones = RegexLoggerHandler.REGEX_PHONE_NUMBER
    assert type(phones) is list
    assert [(p.pattern, p.flags) for p in phones] == [(p, re.UNICODE) for p in PHONES]
    own = set(vars(RegexLoggerHandler))
    assert {"__init__", "emit", "process_message_using_regex", "mask_ktp_number",
            "mask_npwp_number", "mask_phone_number", "mask_email_address"} <= own
    assert "handle" in own
    assert not own & {"format", "flush", "close", "handleError", "filter", "acquire", "release"}


@pytest.mark.parametrize(("method", "parameter"), [
    ("process_message_using_regex", "message"),
    ("mask_ktp_number", "ktp_number"),
    ("mask_npwp_number", "npwp_number"),
    ("mask_phone_number", "phone_number"),
    ("mask_email_address", "email_address"),
])
def test_method_parameters_can_be_given_by_keyword(handler, method, parameter):
    assert list(inspect.signature(getattr(RegexLoggerHandler, method)).parameters) == [
        "self", parameter]
    assert getattr(handler, method)(**{parameter: "nothing here"}) == "nothing here"


def test_constructor():
    handler = RegexLoggerHandler()
    assert handler.pii_regex_process_enabled is False
    assert handler.level == logging.NOTSET
    assert handler.formatter is None and handler.filters == []
    assert handler.lock is not None
    assert RegexLoggerHandler(True).pii_regex_process_enabled is True
    assert RegexLoggerHandler(pii_regex_process_enabled=1).pii_regex_process_enabled == 1
    assert list(inspect.signature(RegexLoggerHandler).parameters) == ["pii_regex_process_enabled"]


# --------------------------------------------------------------------- worked examples

KTP_NUMBER = "3201011201900001"

WORKED_EXAMPLES = [
    # identity-card numbers
    (f"nik {KTP_NUMBER} ok", "nik 32******01 ok"),
    (f"nik:{KTP_NUMBER},", "nik:32******01,"),
    (f"{KTP_NUMBER}x", f"{KTP_NUMBER}x"),
    (f"id {KTP_NUMBER} and {KTP_NUMBER}x", "id 32******01 and 32******01x"),
    ("id 3201011299900001", "id 3201011299900001"),
    (f"99{KTP_NUMBER}", "9932******01"),
    (f"{KTP_NUMBER} again {KTP_NUMBER}", "32******01 again 32******01"),
    # tax numbers
    ("npwp 01.234.567.8-901.234", "npwp 01.***.***.34"),
    ("npwp 901.234.567.8-901.234", "npwp 901.***.***.34"),
    ("npwp 01.234.567.8-901.2345", "npwp 01.234.567.8-901.2345"),
    # phone numbers, unbroken
    ("call 081234567890", "call 0812******7890"),
    ("call +6281234567890", "call +628******7890"),
    # phone numbers in groups
    ("call 0812-3456-7890", "call 0812******7890"),
    ("call +62 812 3456 7890", "call +62 ******7890"),
    ("call 0812-345-789", "call 0812******-789"),
    # not phone numbers
    ("a081234567890", "a081234567890"),
    ("1081234567890", "1081234567890"),
    ("_081234567890", "_081234567890"),
    ("ref 0812345678901234", "ref 0812345678901234"),
    # e-mail addresses
    ("mail ana.b@example.co.id", "mail an******id"),
    ("mail a@b.cd", "mail a@******cd"),
    ("0812345678901@example.com", "0812******89******om"),
    # all at once
    (f"{KTP_NUMBER} 01.234.567.8-901.234 081234567890",
     "32******01 01.***.***.34 0812******7890"),
    ("nothing personal here", "nothing personal here"),
    ("", ""),
]


@pytest.mark.parametrize(("message", "expected"), WORKED_EXAMPLES)
def test_worked_examples(handler, message, expected):
    assert reference(message) == expected
    assert handler.process_message_using_regex(message) == expected
    assert ThroughRe(True).process_message_using_regex(message) == expected


@pytest.mark.parametrize(("method", "ref"), [
    ("mask_ktp_number", ref_ktp), ("mask_npwp_number", ref_npwp),
    ("mask_phone_number", ref_phone), ("mask_email_address", ref_email),
])
@pytest.mark.parametrize("message", [m for m, _ in WORKED_EXAMPLES])
def test_each_mask_on_its_own(handler, method, ref, message):
    assert getattr(handler, method)(message) == ref(message)


# ---------------------------------------------------------------- the same as `re`

PIECES = [
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "62", "+62", "+", "08", "081", "0812",
    "021", "3201", "01", "12", "45", "71", "99",
    ".", "-", "@", " ", "  ", "\t", "\n", "_", "%", ",", ":", "*", "\x1c",
    "a", "Z", "x", "co", "id", "com", "ab@cd.id", "mail.me@host.co.id", "a@b.cd", ".x@y.org",
    "01.234.567.8-901.234", KTP_NUMBER, "081234567890", "+62 812 3456 789", "0812-345-6789",
    # beyond ASCII: decimal digits of other scripts, a numeric that is no decimal,
    # letters, white space and a separator the engine counts as a word character
    "\u0663", "\u0660\u0661\u0662\u0663\u0664\u0665", "\u06f5", "\u0967", "\uff18", "\U0001d7ce",
    "\u00b2", "\u00bd", "\u00e9", "\u00df", "\u0416", "\u4e2d", "\u00a0", "\u2003", "\u3000",
    "\u0085", "\u200b", "\u2028", "\U0001f600", "\ud83d",
]

texts = st.lists(
    st.one_of(st.sampled_from(PIECES), st.characters(codec="utf-8")), max_size=40,
).map("".join)


@settings(max_examples=3000)
@given(texts)
def test_native_masking_is_the_re_masking(text):
    handler = RegexLoggerHandler(True)
    assert handler.process_message_using_regex(text) == reference(text)


@settings(max_examples=500)
@given(texts)
def test_each_native_mask_is_its_re_mask(text):
    handler = RegexLoggerHandler(True)
    assert handler.mask_ktp_number(text) == ref_ktp(text)
    assert handler.mask_npwp_number(text) == ref_npwp(text)
    assert handler.mask_phone_number(text) == ref_phone(text)
    assert handler.mask_email_address(text) == ref_email(text)


@settings(max_examples=300)
@given(st.lists(st.sampled_from(PIECES), max_size=12), st.integers(1, 40))
def test_repeated_and_overlapping_occurrences(pieces, times):
    # Repeats make the replace-every-occurrence rule meet texts that an earlier
    # replacement already changed.
    text = "".join(pieces) * times
    assert RegexLoggerHandler(True).process_message_using_regex(text) == reference(text)


@settings(max_examples=200)
@given(st.lists(st.sampled_from(PIECES), min_size=200, max_size=600).map("".join))
def test_long_texts_with_many_matches(text):
    # Long texts with many matches find every occurrence through an index.
    assert RegexLoggerHandler(True).process_message_using_regex(text) == reference(text)


class Text(str):
    """A str subclass with a replace of its own, which the mask rule must call."""

    calls = 0

    def replace(self, old, new, count=-1):
        type(self).calls += 1
        return Text(str.replace(self, old, new, count))


def test_str_subclasses_take_the_general_path(handler):
    Text.calls = 0
    result = handler.process_message_using_regex(Text("call 081234567890 or a@b.cd"))
    assert result == "call 0812******7890 or a@******cd"
    assert type(result) is Text and Text.calls == 2


def test_long_runs_without_an_at_sign(handler):
    # The address pattern backtracks quadratically over such runs in `re`.
    text = "token=" + "a1b2c3.d-" * 40000
    assert handler.process_message_using_regex(text + " end") == text + " end"
    assert handler.process_message_using_regex(text + "@x.io") == "token=a1******io"


def test_wide_text_may_come_back_narrower(handler):
    text = "\u0663\u0662\u0660\u0661\u0660\u0661\U0001d7cf\u0662" + "01" + "\u0660" * 6
    masked = handler.process_message_using_regex(text)
    assert masked == reference(text) == "\u0663\u0662******\u0660\u0660"


# ----------------------------------------------------------------------- replacements


def test_a_replaced_pattern_takes_the_general_path():
    class Secrets(RegexLoggerHandler):
        REGEX_EMAIL_ADDRESS = re.compile(r"(secret-\w+)")

    message = "call 081234567890 with secret-abc and a@b.cd"
    assert Secrets(True).process_message_using_regex(message) == (
        "call 0812******7890 with se******bc and a@b.cd")


def test_an_instance_attribute_replaces_a_pattern(handler):
    handler.REGEX_KTP = re.compile(r"((\d{4}))")
    assert handler.process_message_using_regex("pin 1234") == "pin 12******34"
    del handler.REGEX_KTP
    assert handler.process_message_using_regex("pin 1234") == "pin 1234"


def test_the_phone_list_is_read_at_every_call(handler, monkeypatch):
    monkeypatch.setattr(RegexLoggerHandler, "REGEX_PHONE_NUMBER",
                        RegexLoggerHandler.REGEX_PHONE_NUMBER + [re.compile(r"ext-\d{4}")])
    assert handler.mask_phone_number("ext-1234 081234567890") == "ext-******1234 0812******7890"
    monkeypatch.undo()
    assert handler.mask_phone_number("ext-1234") == "ext-1234"


def test_a_replaced_step_is_called(handler):
    class Shouting(RegexLoggerHandler):
        def mask_ktp_number(self, ktp_number):
            return ktp_number.upper()

    assert Shouting(True).process_message_using_regex("nik a@b.cd") == "NIK A@******CD"
    handler.mask_email_address = lambda email_address: "<hidden>"
    record = make_record("to a@b.cd")
    handler.handle(record)
    assert record.msg == "<hidden>"


def test_a_replaced_process_step_is_used_by_emit():
    class Upper(RegexLoggerHandler):
        def process_message_using_regex(self, message):
            return super().process_message_using_regex(message).upper()

    record = make_record("call %s", ("081234567890",))
    Upper(True).handle(record)
    assert (record.msg, record.args) == ("CALL 0812******7890", ())


# ------------------------------------------------------------------------------- emit


def test_emit_masks_the_merged_message(handler):
    record = make_record("user %s called from %s", ("ana@example.com", "081234567890"))
    assert handler.handle(record)
    assert record.msg == "user an******om called from 0812******7890"
    assert record.args == ()
    assert record.getMessage() == record.msg


def test_a_percent_sign_survives_later_formatting(handler):
    record = make_record("100% sure: 081234567890")
    handler.handle(record)
    assert record.msg == "100% sure: 0812******7890"
    assert logging.Formatter("%(message)s").format(record) == "100% sure: 0812******7890"


def test_only_msg_and_args_change(handler):
    try:
        raise ValueError("a@b.cd")
    except ValueError:
        import sys
        exc_info = sys.exc_info()
    record = logging.LogRecord("t", logging.ERROR, __file__, 1, "x %s", ("a@b.cd",), exc_info,
                               sinfo="stack a@b.cd")
    record.exc_text = "cached a@b.cd"
    before = dict(vars(record))
    handler.handle(record)
    after = dict(vars(record))
    assert (after.pop("msg"), after.pop("args")) == ("x a@******cd", ())
    before.pop("msg"), before.pop("args")
    assert after == before


def test_a_message_that_is_no_text_becomes_text(handler):
    class Event:
        def __str__(self):
            return "event for a@b.cd"

    record = make_record(Event())
    handler.handle(record)
    assert record.msg == "event for a@******cd"


def test_disabled_handler_leaves_records_alone():
    handler = RegexLoggerHandler()
    record = make_record("call %s", ("081234567890",))
    handler.handle(record)
    assert (record.msg, record.args) == ("call %s", ("081234567890",))
    handler.pii_regex_process_enabled = True
    handler.handle(record)
    assert (record.msg, record.args) == ("call 0812******7890", ())
    handler.pii_regex_process_enabled = 0
    record = make_record("call 081234567890")
    handler.handle(record)
    assert record.msg == "call 081234567890"


class Capture(logging.Handler):
    def __init__(self):
        super().__init__()
        self.seen = []

    def emit(self, record):
        self.seen.append((record.msg, record.args, self.format(record)))


@pytest.fixture
def pii_logger():
    logger = logging.getLogger("vemo.test.regex_pii")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    yield logger
    for h in list(logger.handlers):
        logger.removeHandler(h)


def test_later_handlers_see_the_masked_text(pii_logger):
    before, after = Capture(), Capture()
    pii_logger.addHandler(before)
    init_regex_pii_logging_handler(pii_logger.name, True)
    pii_logger.addHandler(after)
    pii_logger.info("reach %s at %s", "ana@example.com", "0812-3456-7890")
    assert before.seen == [("reach %s at %s", ("ana@example.com", "0812-3456-7890"),
                            "reach ana@example.com at 0812-3456-7890")]
    assert after.seen == [("reach an******om at 0812******7890", (),
                           "reach an******om at 0812******7890")]


def test_arguments_that_do_not_fit_leave_the_record_alone(monkeypatch):
    # The logging call must not raise, and the base's error report (which would
    # print the unmasked message) is not used by the masking handler. The logger
    # stands alone, out of reach of the test runner's own capture handlers.
    reported = []
    monkeypatch.setattr(RegexLoggerHandler, "handleError", lambda self, r: reported.append(r))
    logger = logging.Logger("standalone")
    seen = []
    capture = Capture()
    capture.emit = lambda record: seen.append((record.msg, record.args))
    logger.addHandler(RegexLoggerHandler(True))
    logger.addHandler(capture)
    logger.warning("%d for 081234567890", "x")
    assert seen == [("%d for 081234567890", ("x",))]
    assert reported == []


def test_a_message_whose_text_fails_leaves_the_record_alone(handler):
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    msg = Broken()
    record = make_record(msg, ("a@b.cd",))
    handler.handle(record)
    assert record.msg is msg and record.args == ("a@b.cd",)


def test_a_failing_replaced_step_leaves_the_record_alone():
    class Failing(RegexLoggerHandler):
        def mask_email_address(self, email_address):
            raise LookupError("boom")

    record = make_record("call %s", ("081234567890",))
    Failing(True).handle(record)
    assert (record.msg, record.args) == ("call %s", ("081234567890",))


def test_interrupts_are_not_swallowed():
    class Interrupting(RegexLoggerHandler):
        def process_message_using_regex(self, message):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Interrupting(True).handle(make_record("x"))


# ----------------------------------------------------------------------------- handle
#
# handle is compared with logging.Handler.handle called on the same kind of handler: the
# same value returned or the same error raised, the same calls made to filters, emit and
# the lock, and the same record emitted.


class RecordingLock:
    """A lock that notes how the with statement uses it; may swallow the error."""

    def __init__(self, events, swallow=False):
        self.events, self.swallow = events, swallow

    def __enter__(self):
        self.events.append("enter")
        return "ignored"

    def __exit__(self, kind, value, traceback):
        self.events.append(("exit", kind, value is not None, traceback is not None))
        return self.swallow


class EnterOnly:
    def __enter__(self):
        return self


def _filter_object(result):
    class Rejecting(logging.Filter):
        def filter(self, record):
            return result
    return Rejecting()


def _failing(record):
    raise LookupError("filter failed")


def _plain(events):
    return RegexLoggerHandler(True)


def _with_filter(make_filter):
    def make(events):
        h = RegexLoggerHandler(True)
        h.addFilter(make_filter(events))
        return h
    return make


def _with_lock(make_lock):
    def make(events):
        h = RegexLoggerHandler(True)
        h.lock = make_lock(events)
        return h
    return make


def _subclass(events):
    class Overriding(RegexLoggerHandler):
        def filter(self, record):
            events.append(("filter", record.msg))
            return "kept" if record.msg != "drop" else ""

        def emit(self, record):
            events.append(("emit", record.msg))
            super().emit(record)

        def acquire(self):
            events.append("acquire")

        def release(self):
            events.append("release")

    return Overriding(True)


def _raising_emit(events):
    class Raising(RegexLoggerHandler):
        def emit(self, record):
            events.append("emit")
            raise ValueError("emit failed")

    h = Raising(True)
    h.lock = RecordingLock(events)
    return h


def _no_lock(events):
    class NoLock(RegexLoggerHandler):
        def createLock(self):
            self.lock = None

    return NoLock(True)


def _instance_attributes(events):
    h = RegexLoggerHandler(True)
    h.filter = lambda record: events.append(("filter", record.msg)) or record
    h.emit = lambda record: events.append(("emit", record.msg))
    return h


def _filters_not_a_list(events):
    h = RegexLoggerHandler(True)
    h.filters = (lambda record: events.append("callable") or 1,)
    return h


NEW_RECORD = logging.LogRecord("t", logging.INFO, __file__, 1, "new for %s", ("a@b.cd",), None)


HANDLE_CASES = {
    "no filters": _plain,
    "rejecting filter": _with_filter(lambda events: _filter_object(False)),
    "filter giving a false value": _with_filter(lambda events: _filter_object(0)),
    "filter giving a new record": _with_filter(lambda events: _filter_object(NEW_RECORD)),
    "filter giving another true value": _with_filter(lambda events: _filter_object("yes")),
    "callable filter": _with_filter(lambda events: lambda r: events.append(r.msg) or r),
    "filter that raises": _with_filter(lambda events: _failing),
    "emit that raises": _raising_emit,
    "lock None": _no_lock,
    "lock without __exit__": _with_lock(lambda events: EnterOnly()),
    "lock that is no context manager": _with_lock(lambda events: object()),
    "recording lock": _with_lock(RecordingLock),
    "lock swallowing emit's error": lambda events: _swallowing(events),
    "subclass overriding filter, emit, acquire": _subclass,
    "filter and emit on the instance": _instance_attributes,
    "filters not a list": _filters_not_a_list,
}


def _swallowing(events):
    h = _raising_emit(events)
    h.lock = RecordingLock(events, swallow=True)
    return h


def _outcome(call, make, msg):
    events = []
    handler = make(events)
    record = make_record(msg, ("081234567890",))
    NEW_RECORD.msg, NEW_RECORD.args = "new for %s", ("a@b.cd",)
    try:
        rv = call(handler, record)
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        returned = ("raised", type(e), str(e), type(e.__context__))
    else:
        returned = ("returned", "record" if rv is record else
                    "new record" if rv is NEW_RECORD else rv)
    return returned, events, (record.msg, record.args), (NEW_RECORD.msg, NEW_RECORD.args)


@pytest.mark.parametrize("msg", ["call %s", "drop"])
@pytest.mark.parametrize("case", list(HANDLE_CASES))
def test_handle_is_the_base_handle(case, msg):
    make = HANDLE_CASES[case]
    ours = _outcome(lambda h, r: h.handle(r), make, msg)
    base = _outcome(logging.Handler.handle, make, msg)
    assert ours == base


def test_handle_outcomes():
    # A few of the compared outcomes spelled out, so that the comparison is not vacuous.
    masked = ("call 0812******7890", ())
    assert _outcome(lambda h, r: h.handle(r), _plain, "call %s")[:3] == (
        ("returned", "record"), [], masked)
    new = _outcome(lambda h, r: h.handle(r), HANDLE_CASES["filter giving a new record"], "call %s")
    assert new[0] == ("returned", "new record")
    assert new[2] == ("call %s", ("081234567890",)) and new[3] == ("new for a@******cd", ())
    none = _outcome(lambda h, r: h.handle(r), _no_lock, "x")
    assert none[0] == ("raised", TypeError,
                       "'NoneType' object does not support the context manager protocol",
                       type(None))
    raising = _outcome(lambda h, r: h.handle(r), _raising_emit, "x")
    assert raising[:2] == (("raised", ValueError, "emit failed", type(None)),
                           ["enter", "emit", ("exit", ValueError, True, True)])
    swallowed = _outcome(lambda h, r: h.handle(r), _swallowing, "x")
    assert swallowed[0] == ("returned", "record")


def test_handle_releases_the_lock_when_emit_raises():
    class Raising(RegexLoggerHandler):
        def emit(self, record):
            raise ValueError("emit failed")

    h = Raising(True)
    with pytest.raises(ValueError, match="emit failed"):
        h.handle(make_record("x"))
    taken = []
    thread = threading.Thread(target=lambda: taken.append(h.lock.acquire(blocking=False)))
    thread.start()
    thread.join()
    assert taken == [True]


def test_an_error_leaving_the_lock_has_emits_error_as_context():
    class Failing(RecordingLock):
        def __exit__(self, kind, value, traceback):
            raise RuntimeError("exit failed")

    class Raising(RegexLoggerHandler):
        def emit(self, record):
            raise ValueError("emit failed")

    h = Raising(True)
    h.lock = Failing([])
    with pytest.raises(RuntimeError, match="exit failed") as caught:
        h.handle(make_record("x"))
    assert type(caught.value.__context__) is ValueError


def test_a_subclass_handle_may_call_ours(pii_logger):
    seen = []

    class Counting(RegexLoggerHandler):
        def handle(self, record):
            seen.append(record.getMessage())
            return super().handle(record)

    handler = Counting(True)
    pii_logger.addHandler(handler)
    capture = Capture()
    pii_logger.addHandler(capture)
    pii_logger.info("mail %s", "ana.putri@example.co.id")
    assert seen == ["mail ana.putri@example.co.id"]
    assert [text for _, _, text in capture.seen] == ["mail an******id"]


# ---------------------------------------------------------------------------- install


def test_install_adds_one_handler_per_call(pii_logger):
    assert init_regex_pii_logging_handler(pii_logger.name) is None
    assert init_regex_pii_logging_handler(pii_logger.name, True) is None
    first, second = pii_logger.handlers[-2:]
    assert [h for h in pii_logger.handlers if isinstance(h, RegexLoggerHandler)] == [first, second]
    assert type(first) is RegexLoggerHandler and first.pii_regex_process_enabled is False
    assert type(second) is RegexLoggerHandler and second.pii_regex_process_enabled is True
    assert pii_logger.level == logging.DEBUG and first.level == logging.NOTSET


def test_install_on_the_root_logger():
    root = logging.getLogger()
    before = list(root.handlers)
    init_regex_pii_logging_handler("")
    try:
        assert root.handlers[:-1] == before
        assert type(root.handlers[-1]) is RegexLoggerHandler
    finally:
        root.removeHandler(root.handlers[-1])


def test_install_looks_the_class_up_at_call_time(pii_logger, monkeypatch):
    made = []

    class Recording(RegexLoggerHandler):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(module, "RegexLoggerHandler", Recording)
    init_regex_pii_logging_handler(pii_logger.name, True)
    assert made == [((True,), {})]


def test_install_passes_logging_errors_on():
    with pytest.raises(TypeError):
        init_regex_pii_logging_handler(42)
