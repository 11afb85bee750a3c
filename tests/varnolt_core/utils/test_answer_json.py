"""The native JSON writer of answers: json.dumps' compact text, decimals as their digits,
NaN as null, any depth, cycles refused."""

import base64
import datetime
import decimal
import enum
import json
from collections import OrderedDict

import pytest

from leak_check import measure, repeat, sanitized
from varnolt_core.utils.answer_json import encode

LAYOUT = {"ensure_ascii": False, "allow_nan": False, "separators": (",", ":")}


class Level(int, enum.Enum):
    HIGH = 3


class Colour(str, enum.Enum):
    RED = "红"


class Items(dict):
    def items(self):
        return [("shown", 1)]


def plain(value):
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, (set, frozenset)):
        return sorted(value)
    raise TypeError(f"not plain: {type(value).__name__}")


SAME_AS_JSON = [
    None, True, False, 0, -1, 7, 2**63, -2**64, 10**40, Level.HIGH, True + 0,
    0.0, -0.0, 1.5, 1 / 3, 1e16, 1e-5, 123456789.125, 1e300, -2.5e-300,
    "", "plain", "\"quoted\" \\ back/slash", "\n\r\t\b\f\x00\x01\x1f\x7f", "中文 ünï 😀 \u2028", Colour.RED,
    [], {}, (), [[], {}], (1, "a", None), {"a": {"b": [1, {"c": None}], "d": ()}},
    {1: "int", 2.5: "float", True: "true", False: "false", None: "none", -3: "neg", Level.HIGH: "enum"},
    OrderedDict([("z", 1), ("a", 2)]), Items(hidden=1),
    datetime.datetime(2026, 1, 2, 3, 4, 5, 678901), {"when": datetime.date(2026, 1, 2), "set": {3, 1}},
    [datetime.time(1, 2), [frozenset({2})]],
]


@pytest.mark.parametrize("value", SAME_AS_JSON, ids=range(len(SAME_AS_JSON)))
def test_plain_values_give_json_dumps_bytes(value):
    assert encode(value, plain) == json.dumps(value, default=plain, **LAYOUT).encode("utf-8")


@pytest.mark.parametrize("value, text", [
    (decimal.Decimal("12345678901234567890.1234567891"), b"12345678901234567890.1234567891"),
    (decimal.Decimal("1.50"), b"1.50"),
    (decimal.Decimal("-0.0000000001"), b"-0.0000000001"),
    (decimal.Decimal("0E-10"), b"0.0000000000"),
    (decimal.Decimal("1E+2"), b"100"),
    (decimal.Decimal("-0"), b"-0"),
    # no JSON number: a decimal's text (PostgreSQL's own, 'NaN'), a float's null
    (decimal.Decimal("NaN"), b'"NaN"'),
    (decimal.Decimal("-sNaN"), b'"-sNaN"'),
    (decimal.Decimal("Infinity"), b'"Infinity"'),
    (decimal.Decimal("-Infinity"), b'"-Infinity"'),
    (float("nan"), b"null"),
    ({"x": float("-inf"), "y": [decimal.Decimal("2.25")]}, b'{"x":null,"y":[2.25]}'),
], ids=str)
def test_decimals_keep_their_digits_and_non_finite_ones_their_text(value, text):
    assert encode(value, plain) == text
    if text != b"null":
        assert json.loads(text, parse_float=decimal.Decimal) == json.loads(text, parse_float=decimal.Decimal)


def test_a_decimal_subclass_is_written_by_decimals_own_digits():
    class Odd(decimal.Decimal):
        def __str__(self):
            return "not a number"

    assert encode([Odd("1.25")], plain) == b"[1.25]"


def test_the_contexts_letter_case_changes_nothing():
    with decimal.localcontext() as context:
        context.capitals = 0  # str() then writes "1e+2"
        assert encode([decimal.Decimal("1E+2"), decimal.Decimal("0E-3"), decimal.Decimal("NaN")], plain) == \
            b'[100,0.000,"NaN"]'


def chain(depth):
    root = node = {"id": 0, "children": []}
    for i in range(1, depth):
        child = {"id": i, "children": []}
        node["children"].append(child)
        node = child
    return [root]


def test_any_depth_is_written_without_the_native_stack():
    depth = 100_000
    text = encode(chain(depth), plain)
    assert text.startswith(b'[{"id":0,"children":[{"id":1,"children":[')
    assert text.endswith(b'{"id":%d,"children":[]}' % (depth - 1) + b"]}" * (depth - 1) + b"]")
    assert text.count(b'"children":[') == depth


@pytest.mark.parametrize("make", [
    lambda: (lambda a: (a.append(a), a)[1])([]),
    lambda: (lambda d: (d.__setitem__("self", [d]), d)[1])({}),
    lambda: (lambda d: (d.__setitem__("o", d), d)[1])(OrderedDict()),
], ids=["list", "dict", "dict subclass"])
def test_a_value_that_contains_itself_is_refused(make):
    with pytest.raises(ValueError, match="Circular reference detected"):
        encode(make(), plain)


def test_the_same_container_twice_is_no_cycle():
    shared = {"k": [1]}
    assert encode([shared, shared, {"again": shared}], plain) == b'[{"k":[1]},{"k":[1]},{"again":{"k":[1]}}]'


def test_sharing_at_every_level_is_refused_not_written_without_end():
    shared = None
    for _ in range(200):  # each level holds the one below twice: 2**200 copies in the text
        shared = {"x": shared, "children": [shared]}
    with pytest.raises(ValueError, match="repeated too often"):
        encode(shared, plain)


def test_the_hook_is_guarded_like_json_dumps():
    class Endless:
        pass

    with pytest.raises(ValueError, match="Circular"):
        encode(Endless(), lambda value: [value])  # gives back what it was given
    with pytest.raises(RecursionError):
        encode(Endless(), lambda value: [Endless()])  # a new one each time, without end
    with pytest.raises(TypeError, match="not plain"):
        encode([object()], plain)


@pytest.mark.parametrize("value, error", [
    ({(1, 2): "tuple key"}, TypeError), ({datetime.date(2026, 1, 1): 1}, TypeError),
    ({float("nan"): 1}, ValueError), ("\ud800", UnicodeEncodeError), ({"k": "\udfff"}, UnicodeEncodeError),
])
def test_what_json_cannot_hold_fails_as_json_dumps_does(value, error):
    with pytest.raises(error):
        json.dumps(value, default=plain, **LAYOUT).encode("utf-8")
    with pytest.raises(error):
        encode(value, plain)


def test_raw_text_is_copied_as_it_is():
    class Encoded(bytes):
        pass

    assert encode({"rows": Encoded(b'[1,"x"]'), "plain": b"x"}, lambda v: v.decode(), Encoded) == \
        b'{"rows":[1,"x"],"plain":"eA=="}'
    with pytest.raises(TypeError):
        encode([], plain, str)


@pytest.mark.parametrize("data", [
    b"", b"\x00", b"\x00\xff", b"\x00\xff\x80", b"\xfb\xff\xbf", b"hello", bytes(range(256)) * 3,
    bytearray(b"\xff\xfe\xfd\xfc"), memoryview(b"\x80abc\x00"),
])
def test_byte_strings_are_written_as_standard_base64(data):
    # any bytes, as RFC 4648's own alphabet with padding and no line breaks, never to the hook
    expected = base64.b64encode(bytes(data)).decode("ascii")
    assert encode({"b": data, "n": [data]}, plain) == json.dumps({"b": expected, "n": [expected]},
                                                                 **LAYOUT).encode("utf-8")


def test_a_mapping_changed_by_the_hook_is_refused():
    data = {"a": object(), "b": 1}

    def grow(value):
        data["c"] = 2
        return 0

    with pytest.raises(RuntimeError, match="changed size"):
        encode(data, grow)


LOOP = []
LOOP.append(LOOP)
DRIVEN = [
    {"n": [decimal.Decimal("1.5"), decimal.Decimal("0E-3"), "中文" * 3, 2**70, 1.25, None, (True,)], 3: {"d": {}}},
    OrderedDict(a=datetime.date(2026, 1, 1)), chain(50),
]
FAILING = [LOOP, [object()], {(1,): 2}, "\ud800"]


def drive():
    for value in DRIVEN:
        encode(value, plain)
    for value in FAILING:
        try:
            encode(value, plain)
        except (TypeError, ValueError):
            pass


def test_nothing_is_kept_after_writing_or_failing():
    grown = measure(lambda: repeat(drive, 20_000), warm=lambda: repeat(drive, 500))
    assert grown.heap < 64 * 1024
    if not sanitized():
        assert grown.rss_kb < 16 * 1024
