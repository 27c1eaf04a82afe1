"""text_of: the one conversion of Python text to C++ text (seen here as the bytes
the probe hands back)."""

import enum

import pytest


class Loud(str):
    def __str__(self):
        return self.upper()


class Plain(str):
    pass


class Colour(enum.StrEnum):
    RED = "red"


class Mixed(str, enum.Enum):
    RED = "red"


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __str__(self):
        raise self.exc


class SurrogateStr:
    def __str__(self):
        return "x\udcff"


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("abc", b"abc"),
        ("", b""),
        ("é€\U0001f600", "é€\U0001f600".encode()),
        ("nul\x00inside", b"nul\x00inside"),
        ("a\ud800b", b"a\\ud800b"),  # a lone surrogate comes out escaped
        ("\udcff\udc80", b"\\udcff\\udc80"),
        ("\ud83d\ude00", b"\\ud83d\\ude00"),  # a pair as two code points is not UTF-8 either
        (Plain("plain"), b"plain"),
        (Loud("loud"), b"LOUD"),  # a subclass speaks through its own __str__
        (Loud("a\ud800"), b"A\\ud800"),
        (Colour.RED, b"red"),
        (Mixed.RED, str(Mixed.RED).encode()),
        (5, b"5"),
        (None, b"None"),
        (SurrogateStr(), b"x\\udcff"),
    ],
)
def test_text_of(probe, value, expected):
    assert probe.text_of(value) == expected
    assert probe.text_of(value) == str(value).encode("utf-8", "backslashreplace")


@pytest.mark.parametrize("exc", [KeyError("k"), UnicodeError("u"), KeyboardInterrupt()])
def test_an_error_of_str_passes_unchanged(probe, exc):
    with pytest.raises(type(exc)) as info:
        probe.text_of(Raising(exc))
    assert info.value is exc
