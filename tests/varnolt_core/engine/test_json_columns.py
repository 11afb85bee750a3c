"""The JSON text the engines write for JSON columns, and the values they read back.

Written as json.dumps writes it (layout, escapes, errors alike), except that a decimal is
the number it holds, digit for digit; read back with numbers that have a fraction or an
exponent as decimals, so that the digits the database keeps are the digits answered."""

import collections
import enum
import json
from decimal import Decimal

import pytest

from varnolt_core.engine.sql_engine import SqlEngine


class Level(enum.IntEnum):
    HIGH = 3


class Name(str):
    pass


class Ratio(float):
    pass


def engines():
    registry = SqlEngine()
    return [registry.get_engine("Main"), registry.get_async_engine("Main").sync_engine]


@pytest.fixture(params=["sync", "async"])
def dialect(request):
    return engines()[0 if request.param == "sync" else 1].dialect


# values json.dumps writes: the engines write the very same text
PLAIN = [
    None, True, False, 0, -7, 2**70, 1.5, 1e300, 5e-324, float("nan"), float("inf"), -float("inf"), "",
    "plain", 'quote " back \\ slash', "\b\f\n\r\t\x00\x1f\x7f", "é中文", "\U0001f600", "\ud800 lone",
    [], {}, (), [1, [2, [3, {}]]], (1, "a"), {"a": 1, "b": [None, 2.5]},
    {1: "int key", 2.5: "float key", True: "bool key", None: "none key", "s": "str key"},
    {float("nan"): 1}, Level.HIGH, {"level": Level.HIGH}, Name("text"), Ratio(0.25),
    collections.OrderedDict([("z", 1), ("a", 2)]), {"deep": [[[[[[["x"]]]]]]]},
]


@pytest.mark.parametrize("value", PLAIN, ids=repr)
def test_values_without_decimals_are_written_as_json_dumps_writes_them(dialect, value):
    assert dialect._json_serializer(value) == json.dumps(value)


@pytest.mark.parametrize("value, text", [
    (Decimal("12345678901234567890.123456789012345678"), "12345678901234567890.123456789012345678"),
    ({"a": Decimal("1.10"), "b": [Decimal("-0.000000000000000001"), 2]},
     '{"a": 1.10, "b": [-0.000000000000000001, 2]}'),
    (Decimal("1E+2"), "100"),
    (Decimal("1E-18"), "0.000000000000000001"),
    (Decimal("0E-10"), "0.0000000000"),
    (Decimal("-0"), "-0"),
    (Decimal("1E+5000"), "1E+5000"),  # fixed-point would run to thousands of digits
    (Decimal("NaN"), "NaN"),
    (Decimal("-Infinity"), "-Infinity"),
])
def test_decimals_are_written_as_their_digits(dialect, value, text):
    written = dialect._json_serializer(value)
    assert written == text
    if "N" not in text and "I" not in text:
        # and read back as the same numbers
        assert dialect._json_deserializer(written) == value


def test_what_json_dumps_refuses_is_refused_alike(dialect):
    write = dialect._json_serializer
    for value, error in [({1, 2}, TypeError), ({(1, 2): 3}, TypeError), ({Decimal("1"): 1}, TypeError),
                         (object(), TypeError)]:
        with pytest.raises(error):
            json.dumps(value)
        with pytest.raises(error):
            write(value)
    cyclic = [1]
    cyclic.append(cyclic)
    with pytest.raises(ValueError, match="Circular reference detected"):
        write(cyclic)
    deep = []
    for _ in range(100_000):
        deep = [deep]
    with pytest.raises(RecursionError):
        write(deep)
    # shared, not cyclic: written twice, as json.dumps writes it
    shared = [1]
    assert write([shared, {"x": shared}]) == json.dumps([shared, {"x": shared}])


def test_values_are_read_with_exact_numbers(dialect):
    read = dialect._json_deserializer
    text = '{"a": 12345678901234567890.123456789012345678, "b": [1.10, 2, 1e2, null, true], "c": "1.5"}'
    expected = {"a": Decimal("12345678901234567890.123456789012345678"),
                "b": [Decimal("1.10"), 2, Decimal("1E+2"), None, True], "c": "1.5"}
    assert read(text) == expected and str(read(text)["b"][0]) == "1.10"
    # a driver may hand UTF-8 bytes (psycopg)
    assert read(text.encode()) == expected
    assert type(read("2")) is int
    with pytest.raises(json.JSONDecodeError):
        read("{")


def test_a_number_written_with_an_exponent_keeps_its_text(dialect):
    from varnolt_core.engine.sql_engine import JsonNumber
    from varnolt_core.utils.answer_json import encode

    read, write = dialect._json_deserializer, dialect._json_serializer
    text = '{"a": 1e2, "b": [1.0E-5, -2.5e+3, 2.50, 7], "c": 1E400}'
    value = read(text)
    # still the decimals application code gets (their values, their digits), integers ints
    assert value == {"a": Decimal("1E+2"), "b": [Decimal("1.0E-5"), Decimal("-2.5E+3"), Decimal("2.50"), 7],
                     "c": Decimal("1E+400")}
    assert all(isinstance(n, Decimal) for n in (value["a"], *value["b"][:3], value["c"]))
    assert type(value["a"]) is JsonNumber and type(value["b"][2]) is Decimal and type(value["b"][3]) is int
    assert str(value["b"][0].as_tuple()) == str(Decimal("1.0E-5").as_tuple())
    # written back as read: in a stored value and in an answer
    assert write(value) == text
    assert encode(value, None, None) == text.replace(" ", "").encode()
    assert type(value["a"] + 1) is Decimal  # arithmetic makes plain decimals, written as their digits
    assert write([value["a"] + 1]) == "[101]"


def test_a_kept_text_that_is_no_json_number_is_not_written():
    import pickle

    from varnolt_core.engine.sql_engine import JsonNumber
    from varnolt_core.utils.answer_json import encode

    forged = JsonNumber("1E+2")
    forged.json_text = "1, 2"
    assert encode([forged], None, None) == b"[100]"
    # a copy that lost its text (pickled) is written as the decimal it is
    kept = JsonNumber("1e2")
    kept.json_text = "1e2"
    copied = pickle.loads(pickle.dumps(kept))
    assert encode([kept], None, None) == b"[1e2]"
    assert copied == 100 and encode([copied], None, None) == b"[100]"
