"""vemo_core.helpers.json against the plain Python a host would otherwise write.

Each baseline below is the natural pure-Python form of the same algorithm (two compiled
regular-expression substitutions and lower(); recursive walks over dicts and lists),
timed in the same run. Run with:

    PYTHONPATH=build/dev python bench/bench_json.py
"""

from __future__ import annotations

import json
import re
import sys
from collections import defaultdict
from datetime import datetime
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from benchlib import compare  # noqa: E402
from pydantic import BaseModel  # noqa: E402

import vemo_core.helpers.json as hj  # noqa: E402

# --------------------------------------------------------------------------- baselines

_FIRST = re.compile("(.)([A-Z][a-z]+)")
_SECOND = re.compile("([a-z0-9])([A-Z])")
_NOT_FOUND = object()


def py_camel_to_snake_case(text: str) -> str:
    return _SECOND.sub(r"\1_\2", _FIRST.sub(r"\1_\2", text)).lower()


def py_convert_keys_to_snake_case(data: Any) -> Any:
    if isinstance(data, dict):
        return {py_camel_to_snake_case(k): py_convert_keys_to_snake_case(v) for k, v in data.items()}
    if isinstance(data, list):
        return [py_convert_keys_to_snake_case(item) for item in data]
    return data


def py_get_value(obj: Any, key: str) -> Any:
    if isinstance(obj, dict):
        return obj.get(key)
    return getattr(obj, key, None)


def py_has_value(obj: Any, key: str) -> bool:
    if isinstance(obj, dict):
        return key in obj
    return hasattr(obj, key)


def py_group_fields_by_key(fields):
    groups = defaultdict(lambda: (False, []))
    for field in fields:
        parts = field.split(".", 1)
        key = parts[0]
        if len(parts) == 1:
            groups[key] = (True, [])
        else:
            include_whole, sub_fields = groups[key]
            if not include_whole:
                sub_fields.append(parts[1])
                groups[key] = (False, sub_fields)
    return dict(groups)


def py_filter_value(value, fields):
    if not fields:
        return value
    if isinstance(value, list):
        result = []
        for item in value:
            filtered = py_filter_value(item, fields)
            if filtered is not _NOT_FOUND:
                result.append(filtered)
        return result
    if not isinstance(value, dict) and not hasattr(value, "__dict__"):
        return _NOT_FOUND
    result = {}
    for key, (include_whole, sub_fields) in py_group_fields_by_key(fields).items():
        if not py_has_value(value, key):
            continue
        found = py_get_value(value, key)
        if include_whole:
            result[key] = found
        elif sub_fields:
            filtered = py_filter_value(found, sub_fields)
            if filtered is not _NOT_FOUND:
                result[key] = filtered
    return result


def py_filter_json(data, fields):
    if not fields:
        return data
    if isinstance(data, dict) or hasattr(data, "__dict__") or isinstance(data, list):
        return py_filter_value(data, fields)
    return data


def py_to_dict(obj: Any) -> Any:
    if obj is None:
        return None
    if isinstance(obj, (str, int, float, bool)):
        return obj
    if isinstance(obj, (list, tuple)):
        return [py_to_dict(item) for item in obj]
    if isinstance(obj, dict):
        return {k: py_to_dict(v) for k, v in obj.items()}
    if isinstance(obj, datetime):
        return obj.isoformat()
    if isinstance(obj, BaseModel):
        return py_to_dict(obj.model_dump())
    if hasattr(obj, "__dict__") and obj.__dict__:
        return py_to_dict(obj.__dict__)
    return str(obj)


def py_merge_dicts(d1: dict, d2: dict) -> dict:
    result = d1.copy()
    for key, value in d2.items():
        if key in result and isinstance(result[key], dict) and isinstance(value, dict):
            result[key] = py_merge_dicts(result[key], value)
        else:
            result[key] = value
    return result


# -------------------------------------------------------------------------------- data

SHORT_KEYS = ["userId", "firstName", "lastName", "emailAddress", "createdAt", "updatedAt",
              "isActive", "HTTPStatusCode", "parseXMLDocument", "zipCode", "orderID",
              "lineItems", "unitPrice", "totalAmount", "id", "name", "APIResponse",
              "version2Name", "already_snake", "homeAddress"]


def long_text(seed: int) -> str:
    """About 1 KB of identifiers and words; odd seeds add text beyond ASCII."""
    words = ["someCamelCaseWord", "HTTPServerError", "plain", "userIDs", "Version2Name",
             "snake_Case", "ÄpfelBaum" if seed % 2 else "appleTree", "lowerThenUpper",
             "XMLHttpRequest", "a1B2c3"]
    out, i = [], seed
    while sum(len(w) + 1 for w in out) < 1024:
        out.append(words[i % len(words)])
        i += 3
    return " ".join(out)[:1024]


LONG_TEXTS = [long_text(i) for i in range(8)]


def record(i: int) -> dict:
    return {
        "userId": i,
        "userName": f"user{i}",
        "emailAddress": f"user{i}@example.org",
        "isActive": i % 2 == 0,
        "homeAddress": {"streetName": "Main Street", "houseNumber": i % 100,
                        "zipCode": f"{10000 + i}", "cityName": "Springfield"},
        "orderHistory": [
            {"orderId": i * 10 + k, "totalAmount": 12.5 * k, "currencyCode": "EUR",
             "lineItems": [{"productId": k * 7 + n, "unitPrice": 3.25, "itemCount": n}
                           for n in range(2)]}
            for k in range(2)
        ],
        "tagList": ["alpha", "beta"],
    }


def document(target_bytes: int) -> dict:
    records, i = [], 0
    doc = {"dataItems": records, "pageInfo": {"pageNumber": 1, "hasNextPage": False}}
    size = 0
    while size < target_bytes:
        rec = record(i)
        records.append(rec)
        size += len(json.dumps(rec)) + 2
        i += 1
    return doc


DOC = document(1 << 20)
FIELDS = ["dataItems.userId", "dataItems.homeAddress.cityName",
          "dataItems.orderHistory.totalAmount", "dataItems.orderHistory.lineItems.productId",
          "pageInfo"]


class Small:
    def __init__(self, i: int):
        self.id = i
        self.name = f"item{i}"
        self.price = i * 0.5
        self.active = True


SMALL_OBJECTS = [Small(i) for i in range(10_000)]


def tree(offset: int, sign: int) -> dict:
    """Three levels of ten keys (1,000 leaves); trees with offsets 0 and 5 share half of
    their keys at every level, so half of the sub-trees on each level are merged."""
    span = range(offset, offset + 10)
    return {f"section{a}": {f"group{b}": {f"key{c}": sign * c for c in span} for b in span}
            for a in span}


TREE_A = tree(0, 1)
TREE_B = tree(5, -1)


def leaves(d: dict) -> int:
    return sum(leaves(v) if isinstance(v, dict) else 1 for v in d.values())


# ------------------------------------------------------------------------------- check

def same_results() -> None:
    assert list(map(hj.camel_to_snake_case, SHORT_KEYS)) == list(map(py_camel_to_snake_case, SHORT_KEYS))
    assert list(map(hj.camel_to_snake_case, LONG_TEXTS)) == list(map(py_camel_to_snake_case, LONG_TEXTS))
    assert hj.convert_keys_to_snake_case(DOC) == py_convert_keys_to_snake_case(DOC)
    assert hj.filter_json(DOC, FIELDS) == py_filter_json(DOC, FIELDS)
    assert hj.to_dict(SMALL_OBJECTS) == py_to_dict(SMALL_OBJECTS)
    assert hj.merge_dicts(TREE_A, TREE_B) == py_merge_dicts(TREE_A, TREE_B)


def main() -> None:
    same_results()
    print(f"document: {len(json.dumps(DOC)) / 1024:.0f} KiB, {len(DOC['dataItems'])} records; "
          f"trees: {leaves(TREE_A)} and {leaves(TREE_B)} leaf keys")
    compare("camel_to_snake_case, 20 short keys",
            lambda: list(map(hj.camel_to_snake_case, SHORT_KEYS)),
            lambda: list(map(py_camel_to_snake_case, SHORT_KEYS)), target=">= 10x")
    compare("camel_to_snake_case, 8 texts of 1 KB",
            lambda: list(map(hj.camel_to_snake_case, LONG_TEXTS)),
            lambda: list(map(py_camel_to_snake_case, LONG_TEXTS)), target=">= 10x")
    compare("convert_keys_to_snake_case, 1 MB document",
            lambda: hj.convert_keys_to_snake_case(DOC),
            lambda: py_convert_keys_to_snake_case(DOC), target=">= 3x")
    compare("filter_json, 1 MB document",
            lambda: hj.filter_json(DOC, FIELDS),
            lambda: py_filter_json(DOC, FIELDS), target=">= 3x")
    compare("to_dict, 10,000 small objects",
            lambda: hj.to_dict(SMALL_OBJECTS),
            lambda: py_to_dict(SMALL_OBJECTS), target=">= 3x")
    compare("merge_dicts, two 1,000-key trees",
            lambda: hj.merge_dicts(TREE_A, TREE_B),
            lambda: py_merge_dicts(TREE_A, TREE_B), target=">= 3x")


if __name__ == "__main__":
    main()
