"""vemo_core.helpers.json: filtering, path access, deep merge, plain-data conversion and
key renaming over JSON-like data in memory."""

from __future__ import annotations

import datetime as dt
import enum
import inspect
import re
import threading
import typing
from collections import OrderedDict, defaultdict, namedtuple
from typing import Any, List

import pydantic
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vemo_core.helpers.json as hj
from vemo_core.helpers.json import (
    _filter_value,
    _group_fields_by_key,
    camel_to_snake_case,
    convert_keys_to_snake_case,
    filter_json,
    get_value,
    get_value_by_path,
    has_value,
    merge_dicts,
    set_value_by_path,
    to_dict,
)


class Obj:
    """An object whose attributes stand in for keys."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def exactly(a, b) -> bool:
    """Equal, with the same types and the same key order all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(exactly(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(exactly(x, y) for x, y in zip(a, b))
    return a == b


# ----------------------------------------------------------------------------- module


def test_package_holds_only_its_docstring(run_python):
    import vemo_core.helpers as helpers

    assert helpers.__doc__ == "Module for helpers classes and functions."
    out = run_python("import sys, vemo_core.helpers as h\n"
                     "print('vemo_core.helpers.json' in sys.modules, "
                     "[n for n in vars(h) if not n.startswith('__')])")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "[]"]


def test_import_loads_the_dependencies_and_creates_the_sentinel(run_python):
    code = ("import sys\n"
            "import vemo_core.helpers.json as j\n"
            "print(*[m in sys.modules for m in ('re', 'collections', 'datetime', 'typing', 'pydantic')])\n"
            "print(type(j._NOT_FOUND) is object, hasattr(j, '__all__'))")
    out = run_python(code)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True"] * 5 + ["True", "False"]
    assert hj.__doc__ == "JSON helper functions for filtering and manipulating JSON data."


@pytest.mark.parametrize("fn, params, returns", [
    (filter_json, [("data", Any), ("fields", List[str])], Any),
    (_group_fields_by_key, [("fields", List[str])], dict[str, tuple[bool, List[str]]]),
    (_filter_value, [("value", Any), ("fields", List[str])], Any),
    (convert_keys_to_snake_case, [("data", Any)], Any),
    (get_value, [("obj", Any), ("key", str)], Any),
    (has_value, [("obj", Any), ("key", str)], bool),
    (merge_dicts, [("d1", dict), ("d2", dict)], dict),
    (get_value_by_path, [("data", Any), ("path", List[str])], Any),
    (set_value_by_path, [("target", dict), ("path", List[str]), ("value", Any)], None),
    (to_dict, [("obj", Any)], Any),
    (camel_to_snake_case, [("text", str)], str),
])
def test_signatures(fn, params, returns):
    sig = inspect.signature(fn)
    assert [(p.name, p.annotation) for p in sig.parameters.values()] == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty
               for p in sig.parameters.values())
    assert sig.return_annotation == returns
    assert fn.__module__ == "vemo_core.helpers.json"
    assert fn.__doc__


# -------------------------------------------------------------------------- filtering

RECORD = {"a": {"b": 1, "x": 2}, "c": {"d": 3, "e": 4}, "f": 5}


@pytest.mark.parametrize("data, fields, expected", [
    (RECORD, ["a", "a.b", "c.d"], {"a": {"b": 1, "x": 2}, "c": {"d": 3}}),
    (RECORD, ["a.b", "a", "c.d"], {"a": {"b": 1, "x": 2}, "c": {"d": 3}}),
    ({"a": 1}, ["x"], {}),
    ([{"a": 1, "b": 2}, {"b": 3}, "s"], ["a"], [{"a": 1}, {}]),
    ({"items": [{"name": "x", "id": 1}, {"id": 2}, 5]}, ["items.name"],
     {"items": [{"name": "x"}, {}]}),
    ({"a": {"b": 5}}, ["a.b.c"], {"a": {}}),
    ({"a": None}, ["a"], {"a": None}),
    ({"a": None}, ["a.b"], {}),
    ({"a": (1, 2)}, ["a.b"], {}),
    ({1: "x", "1": "y"}, ["1"], {"1": "y"}),
    ({"a": [[{"b": 1}], {"b": 2}]}, ["a.b"], {"a": [[{"b": 1}], {"b": 2}]}),
    (Obj(a=1, b={"c": 2, "d": 3}), ["a", "b.c"], {"a": 1, "b": {"c": 2}}),
    ({"a": Obj(b=1, c=2)}, ["a.b"], {"a": {"b": 1}}),
    ({"": {"": 1, "x": 2}}, [".", ""], {"": {"": 1, "x": 2}}),
    ({"a": {"": 1, "b": 2}}, ["a."], {"a": {"": 1}}),
    ([], ["a"], []),
])
def test_filter_json(data, fields, expected):
    assert exactly(filter_json(data, fields), expected)


@pytest.mark.parametrize("data", ["text", (1, 2), 5, None, {"a": 1}, [1], Obj(a=1)])
@pytest.mark.parametrize("fields", [None, [], ()])
def test_filter_json_without_fields_returns_data_itself(data, fields):
    assert filter_json(data, fields) is data


@pytest.mark.parametrize("data", ["text", (1, 2), 5, None, b"x"])
def test_filter_json_returns_plain_values_unchanged(data):
    assert filter_json(data, ["a"]) is data


def test_filter_json_takes_values_over_without_copying():
    inner, items = {"x": [1, 2]}, [{"k": 1}]
    out = filter_json({"a": inner, "b": items, "c": 0}, ["a", "b"])
    assert out["a"] is inner and out["b"] is items


def test_filtering_objects_reads_attributes_through_lookup():
    class Item:
        kind = "class attribute"

        def __init__(self):
            self.own = 1

        @property
        def computed(self):
            return {"x": 1, "y": 2}

        def __getattr__(self, name):
            if name == "dynamic":
                return "from __getattr__"
            raise AttributeError(name)

    out = filter_json(Item(), ["own", "kind", "computed.x", "dynamic", "missing", "__class__"])
    assert out == {"own": 1, "kind": "class attribute", "computed": {"x": 1},
                   "dynamic": "from __getattr__", "__class__": Item}
    assert type(out) is dict


def test_filter_value_sentinel():
    assert _filter_value(5, ["a"]) is hj._NOT_FOUND
    assert _filter_value((1,), ["a"]) is hj._NOT_FOUND
    assert _filter_value(5, []) == 5
    assert _filter_value([5, {"a": 1}], ["a"]) == [{"a": 1}]


@pytest.mark.parametrize("fields, expected", [
    (["a", "a.b", "c.d"], {"a": (True, []), "c": (False, ["d"])}),
    (["a.b", "x", "a.c.d"], {"a": (False, ["b", "c.d"]), "x": (True, [])}),
    (["c.d", "a.b", "a", "c.e.f", "c"], {"c": (True, []), "a": (True, [])}),
    (["a.b", "a.b", "a.c"], {"a": (False, ["b", "b", "c"])}),
    ([], {}),
    (("k.1", "k"), {"k": (True, [])}),
])
def test_group_fields_by_key(fields, expected):
    groups = _group_fields_by_key(fields)
    assert exactly(groups, expected)
    lists = [sub for _, sub in groups.values()]
    assert len({id(x) for x in lists}) == len(lists)


@pytest.mark.parametrize("data, fields, error", [
    ({"a": 1}, [1], AttributeError),
    ({"a": 1}, ["a", None], AttributeError),
    (Obj(a=1), [b"a"], TypeError),
    ({"a": 1}, 5, TypeError),
    ([{"a": 1}], 5, TypeError),
])
def test_filter_json_field_errors(data, fields, error):
    with pytest.raises(error):
        filter_json(data, fields)


@pytest.mark.parametrize("data, expected", [("text", "text"), (7, 7), ([], []), ([1, "x"], [])])
def test_bad_fields_are_not_looked_at_without_a_record(data, expected):
    assert filter_json(data, [1]) == expected


def test_field_list_changed_during_the_walk_is_read_again():
    # A getter that extends the field list: the next record is grouped by the
    # longer list, as a plain loop over the records would do.
    fields = ["a"]

    class Record:
        b = 2

        @property
        def a(self):
            fields.append("b")
            return 1

    assert filter_json([Record(), Record()], fields) == [{"a": 1}, {"a": 1, "b": 2}]

    generator_fields = (f for f in ["a"])
    assert filter_json([{"a": 1}, {"a": 2}], generator_fields) == [{"a": 1}, {}]


# -------------------------------------------------------------------- path access

@pytest.mark.parametrize("data, path, expected", [
    ({"a": {"b": 1}}, ["a", "b"], 1),
    ({"a": {"b": 1}}, ["a", "x"], None),
    ({"a": [{"b": 1}, {"c": 2}, {"b": 3}, 4]}, ["a", "b"], [1, 3]),
    ({"a": [{"b": None}]}, ["a", "b"], [None]),
    ({"a": [{"c": 2}]}, ["a", "b"], None),
    ({"a": []}, ["a", "b"], None),
    ({"a": []}, ["a"], []),
    ({"a": [10, 20]}, ["a", 0], None),
    ({"a": (1, 2)}, ["a", "b"], None),
    ({"a": [{"b": {"c": 1}}, {"b": {"c": 2}}]}, ["a", "b", "c"], [1, 2]),
    ({"a": [{"b": [{"c": 1}]}, {"b": [{"c": 2}]}]}, ["a", "b", "c"], None),
    ({"a": {"b.c": 1}}, ["a", "b.c"], 1),
    ({(1, 2): {3: "x"}}, [(1, 2), 3], "x"),
    ({"a": Obj(b=1)}, ["a", "b"], None),
    ("text", ["a"], None),
])
def test_get_value_by_path(data, path, expected):
    assert exactly(get_value_by_path(data, path), expected)


def test_get_value_by_path_empty_path_and_identity():
    data = {"a": {"b": [1]}}
    assert get_value_by_path(data, []) is data
    assert get_value_by_path(data, ["a", "b"]) is data["a"]["b"]
    with pytest.raises(TypeError):
        get_value_by_path({"a": 1}, [["a"]])
    with pytest.raises(TypeError):
        get_value_by_path({"a": [{"b": 1}]}, ["a", ["b"]])


def test_get_value_by_path_does_not_trigger_default_factories():
    data = defaultdict(dict, a=defaultdict(list))
    assert get_value_by_path(data, ["x"]) is None
    assert get_value_by_path(data, ["a", "y"]) is None
    assert dict(data) == {"a": {}} and dict(data["a"]) == {}


@pytest.mark.parametrize("target, path, value, expected", [
    ({}, ["a", "b", "c"], 1, {"a": {"b": {"c": 1}}}),
    ({"a": {"x": 0}}, ["a", "b"], 2, {"a": {"x": 0, "b": 2}}),
    ({"a": 1}, ["a"], None, {"a": None}),
    ({"a": [0, 1]}, ["a", 1], "z", {"a": [0, "z"]}),
    ({}, ("a", "b"), 1, {"a": {"b": 1}}),
])
def test_set_value_by_path(target, path, value, expected):
    assert set_value_by_path(target, path, value) is None
    assert exactly(target, expected)


def test_set_value_by_path_keeps_what_it_finds_on_the_way():
    inner = OrderedDict(x=0)
    target = {"a": inner}
    set_value_by_path(target, ["a", "b", "c"], 1)
    assert target["a"] is inner and inner == {"x": 0, "b": {"c": 1}}


@pytest.mark.parametrize("target, path, error, after", [
    ({}, [], IndexError, {}),
    ({"a": 5}, ["a", "b"], TypeError, {"a": 5}),
    ({"a": None}, ["a", "b", "c"], TypeError, {"a": None}),
    ({"a": "text"}, ["a", "b"], TypeError, {"a": "text"}),
    ({}, ["x", "y", 0, []], TypeError, {"x": {"y": {0: {}}}}),
    ({"a": (1,)}, ["a", 0], TypeError, {"a": (1,)}),
])
def test_set_value_by_path_errors(target, path, error, after):
    with pytest.raises(error):
        set_value_by_path(target, path, 1)
    assert target == after


# ----------------------------------------------------------------------------- merge

@pytest.mark.parametrize("d1, d2, expected", [
    ({"a": {"x": 1, "y": 2}, "b": 1}, {"a": {"y": 3, "z": 4}, "c": 5},
     {"a": {"x": 1, "y": 3, "z": 4}, "b": 1, "c": 5}),
    ({"a": {"x": 1}}, {"a": 5}, {"a": 5}),
    ({"a": 5}, {"a": {"x": 1}}, {"a": {"x": 1}}),
    ({"a": [1]}, {"a": [2]}, {"a": [2]}),
    ({"a": 1}, {"a": None}, {"a": None}),
    ({"b": 1, "a": 1}, {"c": 1, "a": 2}, {"b": 1, "a": 2, "c": 1}),
    ({"a": {"b": {"c": 1, "d": 2}}}, {"a": {"b": {"d": 3}}}, {"a": {"b": {"c": 1, "d": 3}}}),
    ({}, {}, {}),
])
def test_merge_dicts(d1, d2, expected):
    assert exactly(merge_dicts(d1, d2), expected)


def test_merge_dicts_changes_neither_argument_and_shares_leaves():
    leaf, other = [1], {"x": 1}
    d1 = {"a": {"x": 1, "y": 2}, "b": leaf}
    d2 = {"a": {"y": 3, "z": 4}, "n": other}
    before = repr((d1, d2))
    out = merge_dicts(d1, d2)
    assert repr((d1, d2)) == before
    assert out["b"] is leaf and out["n"] is other
    assert out["a"] is not d1["a"] and out["a"] is not d2["a"]
    assert merge_dicts({"a": 5}, d2)["a"] is d2["a"]


def test_merge_dicts_copies_through_the_copy_method():
    d1 = OrderedDict(a=OrderedDict(x=1))
    out = merge_dicts(d1, {"a": {"y": 2}})
    assert type(out) is OrderedDict and type(out["a"]) is OrderedDict
    assert out == {"a": {"x": 1, "y": 2}}


@pytest.mark.parametrize("d1, d2, error", [
    (None, {}, AttributeError),
    ({}, None, AttributeError),
    ({}, [("a", 1)], AttributeError),
    (5, {}, AttributeError),
])
def test_merge_dicts_errors(d1, d2, error):
    with pytest.raises(error):
        merge_dicts(d1, d2)


LOG = []


class LoggedDict(dict):
    """A host dictionary whose copy and items calls are observable."""

    def copy(self):
        LOG.append(("copy", tuple(self)))
        return LoggedDict(self)

    def items(self):
        LOG.append(("items", tuple(self)))
        return super().items()


class FailingCopy(dict):
    def copy(self):
        raise KeyError(self["name"])


class SameHash:
    """Keys that all collide, so every lookup compares them; armed while merging."""

    armed = False

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return 1

    def __eq__(self, other):
        if SameHash.armed:
            raise ValueError(f"{self.name}={other.name}")
        return self is other


def outcome_and_log(fn, *args):
    LOG.clear()
    SameHash.armed = True
    try:
        result = ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - compared with the plain algorithm
        assert not isinstance(exc, SystemError), exc
        result = ("error", type(exc), str(exc))
    finally:
        SameHash.armed = False
    return result, list(LOG)


def test_merge_dicts_walks_d2_in_its_order():
    d1 = {"a": LoggedDict(x=1), "b": LoggedDict(y=1), "c": 0}
    d2 = {"c": 1, "b": LoggedDict(y=2), "a": {"x": 2}}
    (status, out), log = outcome_and_log(merge_dicts, d1, d2)
    assert log == [("copy", ("y",)), ("items", ("y",)), ("copy", ("x",))]
    assert exactly(out, ref_merge(d1, d2))
    assert outcome_and_log(merge_dicts, d1, d2)[1] == outcome_and_log(ref_merge, d1, d2)[1]


@pytest.mark.parametrize("d1, d2, error", [
    ({"a": FailingCopy(name="a"), "b": FailingCopy(name="b")}, {"b": {}, "a": {}}, "'b'"),
    ({SameHash("x"): 1}, {SameHash("y"): 2, SameHash("z"): 3}, "x=y"),
])
def test_merge_dicts_raises_the_first_error_in_d2s_order(d1, d2, error):
    assert outcome_and_log(merge_dicts, d1, d2) == outcome_and_log(ref_merge, d1, d2)
    assert outcome_and_log(merge_dicts, d1, d2)[0][2] == error


# --------------------------------------------------------------------------- to_dict

class Colour(enum.IntEnum):
    RED = 1


class Event(pydantic.BaseModel):
    name: str
    at: dt.datetime
    tags: tuple[str, ...] = ()


class Empty:
    pass


Point = namedtuple("Point", "x y")


@pytest.mark.parametrize("obj, expected", [
    ({"when": dt.datetime(2024, 1, 2, 3, 4, 5), "tags": ("a", "b"), "n": None,
      1: dt.date(2024, 1, 2)},
     {"when": "2024-01-02T03:04:05", "tags": ["a", "b"], "n": None, 1: "2024-01-02"}),
    (Obj(a=1, _p=0), {"a": 1, "_p": 0}),
    (Empty(), "<EMPTY>"),
    ({1, 2}, "{1, 2}"),
    (b"x", "b'x'"),
    (Point(1, (2,)), [1, [2]]),
    (Event(name="e", at=dt.datetime(2024, 5, 6, 7, 8, 9)),
     {"name": "e", "at": "2024-05-06T07:08:09", "tags": []}),
    (Obj(inner=Obj(when=dt.datetime(2020, 1, 1)), items=[Obj(k=1), {1, 2}]),
     {"inner": {"when": "2020-01-01T00:00:00"}, "items": [{"k": 1}, "{1, 2}"]}),
    ([None, True, 1.5], [None, True, 1.5]),
])
def test_to_dict(obj, expected):
    if expected == "<EMPTY>":
        expected = str(obj)
    assert exactly(to_dict(obj), expected)


def test_to_dict_returns_leaves_and_enumerations_themselves():
    big, text = 10**30, "x" * 50
    out = to_dict({"c": Colour.RED, "n": big, "t": text})
    assert out["c"] is Colour.RED and out["n"] is big and out["t"] is text


def test_to_dict_sees_the_datetime_and_model_classes_of_its_module(monkeypatch):
    class Stamp:
        def isoformat(self):
            return "stamp"

    monkeypatch.setattr(hj, "datetime", Stamp)
    assert to_dict([Stamp(), dt.datetime(2024, 1, 2)]) == ["stamp", str(dt.datetime(2024, 1, 2))]


class Alike:
    """Keys that collide and, once armed, equal each other: a new dict merges them."""

    armed = False

    def __hash__(self):
        return 2

    def __eq__(self, other):
        return Alike.armed or self is other


@pytest.mark.parametrize("make", [
    lambda: {SameHash("p"): 1, SameHash("q"): "v", "k": None},
    lambda: {Alike(): 1, Alike(): 2.5},
    lambda: [{Key("a"): 1, KeyEnum.B: True}, {10**30: 1, -1: "x", "": None}],
], ids=["raising-eq", "eq-changes", "subclass-and-exact-keys"])
def test_to_dict_compares_keys_as_a_new_dict_does(make):
    # Every value is plain, so only the keys tell a copy from a conversion.
    data = make()
    Alike.armed = True
    try:
        assert exactly(outcome_and_log(to_dict, data), outcome_and_log(ref_to_dict, data))
    finally:
        Alike.armed = False


def test_to_dict_lets_conversion_errors_through():
    class Bad:
        def __str__(self):
            raise ValueError("no text")

    class BadStamp(dt.datetime):
        def isoformat(self, *a):
            raise KeyError("iso")

    with pytest.raises(ValueError, match="no text"):
        to_dict([Bad()])
    with pytest.raises(KeyError):
        to_dict({"a": BadStamp(2024, 1, 1)})


# -------------------------------------------------------------------- key renaming

@pytest.mark.parametrize("text, expected", [
    ("helloWorld", "hello_world"),
    ("APIResponse", "api_response"),
    ("IOStream", "io_stream"),
    ("parseXMLDocument", "parse_xml_document"),
    ("userID", "user_id"),
    ("Version2Name", "version2_name"),
    ("already_snake", "already_snake"),
    ("", ""),
    ("snake_Case", "snake__case"),
    ("UserIDs", "user_i_ds"),
    ("Hello World", "hello _world"),
    ("aBcDe", "a_bc_de"),
    ("line\nBreak", "line\nbreak"),
    ("ÄpfelBaum", "äpfel_baum"),
    ("İd", "i̇d"),
    ("straßeName", "straße_name"),
])
def test_camel_to_snake_case(text, expected):
    assert camel_to_snake_case(text) == expected


def by_substitution(text: str) -> str:
    text = re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text)
    return re.sub("([a-z0-9])([A-Z])", r"\1_\2", text).lower()


RICH = "AaBbXxYyZz09_\n .-ÄäİıßΣσǅÉé\u2028😀"


@settings(max_examples=3000, deadline=None)
@given(st.text(alphabet=st.sampled_from(RICH), max_size=40) | st.text(max_size=40))
def test_camel_to_snake_case_matches_the_substitutions(text):
    assert camel_to_snake_case(text) == by_substitution(text)


def test_camel_to_snake_case_argument_types():
    class Text(str):
        def lower(self):
            return "overridden"

    out = camel_to_snake_case(Text("fooBar"))
    assert out == "foo_bar" and type(out) is str
    assert type(camel_to_snake_case(Text("plain"))) is str
    for bad in (None, 5, b"fooBar", ["a"]):
        with pytest.raises(TypeError):
            camel_to_snake_case(bad)


@pytest.mark.parametrize("data, expected", [
    ({"userName": "a", "homeAddress": {"zipCode": "1"}, "tags": [{"tagName": "x"}],
      "t": ({"fooBar": 1},)},
     {"user_name": "a", "home_address": {"zip_code": "1"}, "tags": [{"tag_name": "x"}],
      "t": ({"fooBar": 1},)}),
    ({"userId": 1, "user_id": 2}, {"user_id": 2}),
    ({"user_id": 2, "userId": 1, "other": 0}, {"user_id": 1, "other": 0}),
    ([{"aB": [{"cD": 1}]}, "eF"], [{"a_b": [{"c_d": 1}]}, "eF"]),
    ("camelCase", "camelCase"),
    (OrderedDict(xY=1), {"x_y": 1}),
])
def test_convert_keys_to_snake_case(data, expected):
    assert exactly(convert_keys_to_snake_case(data), expected)


def test_convert_keys_leaves_input_and_leaves_alone():
    tup, leaf = ({"fooBar": 1},), object()
    data = {"aB": {"cD": tup, "eF": leaf}}
    out = convert_keys_to_snake_case(data)
    assert out["a_b"]["c_d"] is tup and out["a_b"]["e_f"] is leaf
    assert data == {"aB": {"cD": tup, "eF": leaf}}

    bad = {"okKey": {"x": 1}, 1: "one"}
    with pytest.raises(TypeError):
        convert_keys_to_snake_case(bad)
    assert bad == {"okKey": {"x": 1}, 1: "one"}


def test_convert_keys_follows_the_iteration_order_of_subclasses():
    data = OrderedDict(firstKey=1, secondKey=2)
    data.move_to_end("firstKey")
    assert list(convert_keys_to_snake_case(data)) == ["second_key", "first_key"]


# ------------------------------------------------------------- key/attribute access

class WithProps:
    present = None

    @property
    def broken(self):
        raise ValueError("boom")

    @property
    def vanishing(self):
        raise AttributeError("gone")


@pytest.mark.parametrize("obj, key, has, value", [
    ({"a": None}, "a", True, None),
    ({}, "a", False, None),
    ({"a": 1}, "items", False, None),
    ({1: "x"}, 1, True, "x"),
    (Obj(a=1), "a", True, 1),
    (Obj(a=1), "b", False, None),
    (WithProps(), "present", True, None),
    (WithProps(), "vanishing", False, None),
    ("text", "upper", True, "text".upper),
    (defaultdict(int), "a", False, None),
])
def test_get_value_and_has_value(obj, key, has, value):
    assert has_value(obj, key) is has
    assert get_value(obj, key) == value
    if isinstance(obj, defaultdict):
        assert obj == {}


@pytest.mark.parametrize("obj, key, error", [
    (WithProps(), "broken", ValueError),
    (Obj(), 5, TypeError),
    ({}, ["a"], TypeError),
])
def test_get_value_and_has_value_errors(obj, key, error):
    with pytest.raises(error):
        get_value(obj, key)
    with pytest.raises(error):
        has_value(obj, key)


def test_dict_subclass_get_and_contains_are_used():
    class Upper(dict):
        def get(self, key, default=None):
            return super().get(key.upper(), default)

        def __contains__(self, key):
            return super().__contains__(key.upper())

    d = Upper(A=1)
    assert get_value(d, "a") == 1 and has_value(d, "a")
    assert filter_json(d, ["a"]) == {"a": 1}


# ------------------------------------------------------------------ self-containment

def _self_list():
    x = []
    x.append(x)
    return x


def _self_dict():
    x = {}
    x["xY"] = x
    return x


def _self_obj():
    o = Obj()
    o.me = o
    return o


def _deep(n):
    d = {}
    for _ in range(n):
        d = {"aB": [d]}
    return d


@pytest.mark.parametrize("call", [
    lambda: to_dict(_self_list()),
    lambda: to_dict(_self_dict()),
    lambda: to_dict(_self_obj()),
    lambda: convert_keys_to_snake_case(_self_dict()),
    lambda: convert_keys_to_snake_case(_self_list()),
    lambda: merge_dicts(_self_dict(), _self_dict()),
    lambda: filter_json(_self_list(), ["a"]),
    lambda: to_dict(_deep(200_000)),
    lambda: convert_keys_to_snake_case(_deep(200_000)),
], ids=["to_dict-list", "to_dict-dict", "to_dict-object", "convert-dict", "convert-list",
        "merge", "filter-list", "to_dict-deep", "convert-deep"])
def test_self_containing_structures_end_in_recursion_error(call):
    with pytest.raises(RecursionError):
        call()
    errors = []
    worker = threading.Thread(target=lambda: errors.append(pytest.raises(RecursionError, call)))
    worker.start()
    worker.join()
    assert len(errors) == 1


def test_model_dump_returning_the_model_ends_in_recursion_error():
    class Loop(pydantic.BaseModel):
        def model_dump(self, *a, **k):
            return self

    with pytest.raises(RecursionError):
        to_dict(Loop())


# ------------------------------------------------- agreement with the plain algorithm

def ref_group(fields):
    groups = defaultdict(lambda: (False, []))
    for field in fields:
        parts = field.split(".", 1)
        if len(parts) == 1:
            groups[parts[0]] = (True, [])
        else:
            whole, subs = groups[parts[0]]
            if not whole:
                subs.append(parts[1])
                groups[parts[0]] = (False, subs)
    return dict(groups)


def ref_filter_value(value, fields):
    if not fields:
        return value
    if isinstance(value, list):
        out = []
        for item in value:
            r = ref_filter_value(item, fields)
            if r is not hj._NOT_FOUND:
                out.append(r)
        return out
    if not isinstance(value, dict) and not hasattr(value, "__dict__"):
        return hj._NOT_FOUND
    result = {}
    for key, (whole, subs) in ref_group(fields).items():
        if not has_value(value, key):
            continue
        v = get_value(value, key)
        if whole:
            result[key] = v
        elif subs:
            r = ref_filter_value(v, subs)
            if r is not hj._NOT_FOUND:
                result[key] = r
    return result


def ref_filter_json(data, fields):
    if not fields:
        return data
    if isinstance(data, dict) or hasattr(data, "__dict__") or isinstance(data, list):
        return ref_filter_value(data, fields)
    return data


def ref_get_by_path(data, path):
    current = data
    for part in path:
        if isinstance(current, dict):
            if part not in current:
                return None
            current = current[part]
        elif isinstance(current, list):
            got = [i[part] for i in current if isinstance(i, dict) and part in i]
            current = got if got else None
        else:
            return None
    return current


def ref_merge(d1, d2):
    result = d1.copy()
    for k, v in d2.items():
        if k in result and isinstance(result[k], dict) and isinstance(v, dict):
            result[k] = ref_merge(result[k], v)
        else:
            result[k] = v
    return result


def ref_to_dict(obj):
    if obj is None:
        return None
    if isinstance(obj, (str, int, float, bool)):
        return obj
    if isinstance(obj, (list, tuple)):
        return [ref_to_dict(i) for i in obj]
    if isinstance(obj, dict):
        return {k: ref_to_dict(v) for k, v in obj.items()}
    if isinstance(obj, dt.datetime):
        return obj.isoformat()
    if isinstance(obj, pydantic.BaseModel):
        return ref_to_dict(obj.model_dump())
    if hasattr(obj, "__dict__") and obj.__dict__:
        return ref_to_dict(obj.__dict__)
    return str(obj)


def ref_convert(data):
    if isinstance(data, dict):
        return {by_substitution(k): ref_convert(v) for k, v in data.items()}
    if isinstance(data, list):
        return [ref_convert(i) for i in data]
    return data


KEYS = st.sampled_from(["a", "b", "c", "aB", "a_b", "", "x.y"])
LEAVES = (st.none() | st.integers(-2, 2) | st.booleans() | st.sampled_from(["s", "aB", 1.5])
          | st.tuples(st.integers(0, 1)) | st.datetimes() | st.builds(Empty) | st.just(Colour.RED))
DATA = st.recursive(
    LEAVES,
    lambda inner: st.lists(inner, max_size=4)
    | st.dictionaries(KEYS, inner, max_size=4)
    | st.dictionaries(KEYS, inner, max_size=3).map(lambda d: Obj(**{f"k{k}": v for k, v in d.items()}))
    | st.dictionaries(KEYS, inner, max_size=3).map(OrderedDict),
    max_leaves=25,
)
FIELDS = st.lists(st.sampled_from(["a", "b", "c", "a.b", "a.c", "b.a", "a.b.c", "c.a.b", "aB",
                                   "", ".", "a.", "x.y", "ka", "kb.a"]), max_size=5)
PATH = st.lists(st.sampled_from(["a", "b", "c", "", 0]), max_size=4)


@settings(max_examples=600, deadline=None)
@given(DATA, FIELDS, PATH)
def test_walks_agree_with_the_plain_algorithm(data, fields, path):
    assert exactly(filter_json(data, fields), ref_filter_json(data, fields))
    assert _filter_value(data, fields) == ref_filter_value(data, fields)
    assert exactly(_group_fields_by_key(fields), ref_group(fields))
    assert exactly(get_value_by_path(data, path), ref_get_by_path(data, path))
    assert exactly(convert_keys_to_snake_case(data), ref_convert(data))
    assert exactly(to_dict(data), ref_to_dict(data))
    if isinstance(data, dict):
        assert exactly(merge_dicts(data, data), ref_merge(data, data))


TREES = st.dictionaries(KEYS, DATA, max_size=6)


class Key(str):
    pass


class KeyEnum(enum.StrEnum):
    A = "a"
    B = "b"


# Subclasses of the builtin types alongside the exact ones, and host
# dictionaries whose copy/items calls are logged.
SUB_KEYS = KEYS | KEYS.map(Key) | st.sampled_from(list(KeyEnum))
SUB_DATA = st.recursive(
    LEAVES | st.sampled_from(["s", "a"]).map(Key) | st.just(KeyEnum.A),
    lambda inner: st.lists(inner, max_size=3)
    | st.dictionaries(SUB_KEYS, inner, max_size=4)
    | st.dictionaries(SUB_KEYS, inner, max_size=3).map(LoggedDict)
    | st.dictionaries(SUB_KEYS, inner, max_size=3).map(OrderedDict),
    max_leaves=20,
)
SUB_TREES = st.dictionaries(SUB_KEYS, SUB_DATA, max_size=6)


@settings(max_examples=400, deadline=None)
@given(TREES, TREES)
def test_merge_agrees_with_the_plain_algorithm(d1, d2):
    for a, b in ((d1, d2), (d2, d1), (OrderedDict(d1), d2), (d1, OrderedDict(d2))):
        expected = ref_merge(a, b)
        assert exactly(merge_dicts(a, b), expected)


@settings(max_examples=300, deadline=None)
@given(SUB_TREES, SUB_TREES)
def test_merge_of_subclasses_agrees_with_the_plain_algorithm_step_by_step(d1, d2):
    for a, b in ((d1, d2), (d2, d1), (LoggedDict(d1), LoggedDict(d2))):
        (status, out), log = outcome_and_log(merge_dicts, a, b)
        (ref_status, expected), ref_log = outcome_and_log(ref_merge, a, b)
        assert exactly(out, expected) and log == ref_log


class RaisingStr:
    def __str__(self):
        raise ValueError("no text")


class RaisingHash:
    def __hash__(self):
        raise ValueError("no hash")


class Sequence(list):
    pass


class Pair(tuple):
    pass


# Hostile input: text with lone surrogates, subclasses of the builtin types, keys
# whose comparison raises, values whose str() or hash() raises.
SURROGATE_TEXT = st.text(st.sampled_from("aBcX._0é") | st.characters(min_codepoint=0xD800,
                                                                       max_codepoint=0xDFFF),
                         max_size=6)
HOSTILE_KEYS = (SUB_KEYS | SURROGATE_TEXT | SURROGATE_TEXT.map(Key)
                | st.builds(SameHash, st.sampled_from("pq")))
HOSTILE_DATA = st.recursive(
    LEAVES | SURROGATE_TEXT.map(Key) | st.just(KeyEnum.A) | st.builds(RaisingStr)
    | st.builds(RaisingHash) | st.builds(SameHash, st.sampled_from("rs")),
    lambda inner: st.lists(inner, max_size=3) | st.lists(inner, max_size=3).map(Sequence)
    | st.lists(inner, max_size=3).map(Pair) | st.dictionaries(HOSTILE_KEYS, inner, max_size=3)
    | st.dictionaries(HOSTILE_KEYS, inner, max_size=3).map(LoggedDict)
    | st.dictionaries(HOSTILE_KEYS, inner, max_size=3).map(OrderedDict),
    max_leaves=12,
)


@settings(max_examples=300, deadline=None)
@given(HOSTILE_DATA, st.dictionaries(HOSTILE_KEYS, HOSTILE_DATA, max_size=4),
       st.lists(HOSTILE_KEYS, max_size=3))
def test_hostile_input_agrees_with_the_plain_algorithm_step_by_step(data, other, path):
    fields = [p for p in path if isinstance(p, str)]
    calls = [(convert_keys_to_snake_case, ref_convert, data), (to_dict, ref_to_dict, data),
             (get_value_by_path, ref_get_by_path, data, path),
             (filter_json, ref_filter_json, data, fields)]
    calls += [(camel_to_snake_case, by_substitution, f) for f in fields]
    if isinstance(data, dict):
        calls += [(merge_dicts, ref_merge, data, other), (merge_dicts, ref_merge, other, data)]
    for ours, plain, *args in calls:
        (got, log), (expected, plain_log) = outcome_and_log(ours, *args), outcome_and_log(plain, *args)
        assert exactly(got, expected) and log == plain_log, (ours.__name__, got, expected)
