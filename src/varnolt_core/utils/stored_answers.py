"""The answer of a row holding a value its response model's field can't take.

A row may hold what another program stored: MariaDB's zero date ``0000-00-00``, PostgreSQL's
``NaN`` in a ``numeric``, in SQLite anything in a column of any type. The engines read a
value its column's type can't read as stored (``varnolt_core.engine.sql_engine``): its text,
marked as such (``StoredText``). An answer shows such a value as the database holds it,
where the response model would refuse it (a read refused, a write already committed
answered as refused) or make something else of it (the text ``17`` a date-time of 1970, a
byte string in a text field its text): a text as it is, a decimal as its text (``NaN``,
``Infinity``), a byte string as its base64 text (bytes, in a ``bytes`` field), as every
answer writes them. Everything else is validated as usual: the model is validated first,
and this path is taken only when that refuses a value or the row holds a ``StoredText`` or
a byte string for a field that holds none.
"""

from __future__ import annotations

from collections.abc import Mapping
from decimal import Decimal
from typing import Any

from pydantic import BaseModel, ValidationError

from varnolt_core.utils.base64_bytes import base64_text, bytes_fields


class StoredText(str):
    """The text of a value as stored, read for a value its column's type can't read (text
    in a SQLite column of another type, a number in a date column): answered as it is."""

    __slots__ = ()


def _shown(value: Any, keeps_bytes: bool) -> Any:
    """What an answer shows of ``value``, a value its field refused, or a ``StoredText``."""
    if isinstance(value, (str, Decimal)):  # a StoredText as plain text, a decimal as its text
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value) if keeps_bytes else base64_text(bytes(value))
    return value


class _Held:
    """The row as the model reads it (by attribute), the attributes of ``held`` read as None."""

    __slots__ = ("_row", "_held")

    def __init__(self, row: Any, held: dict) -> None:
        self._row = row
        self._held = held

    def __getattr__(self, name: str) -> Any:
        if name in self._held:
            return None
        return getattr(self._row, name)


def _read_keys(response_class: type) -> dict:
    """{the name a field is read by: the field's name} of every field of the model."""
    keys = {}
    for name, field in response_class.model_fields.items():
        alias = field.validation_alias if isinstance(field.validation_alias, str) else field.alias
        keys[alias or name] = name
    return keys


_MISSING = object()


def _is_bytes(value: Any) -> bool:
    return isinstance(value, (bytes, bytearray, memoryview))


def _value(row: Any, key: str) -> Any:
    if isinstance(row, Mapping):
        return row.get(key, _MISSING)
    return getattr(row, key, _MISSING)


def as_stored(response_class: type, row: Any) -> BaseModel:
    """``response_class`` of ``row`` (a table model's row, or a mapping), each value that its
    field refuses, and each ``StoredText``, answered as stored (see the module); the other
    values validated."""
    keys = _read_keys(response_class)
    own_bytes = bytes_fields(response_class)
    held: dict = {}  # the key a value is read by -> what is answered for it
    for key, name in keys.items():
        value = _value(row, key)
        if isinstance(value, StoredText) or (_is_bytes(value) and name not in own_bytes):
            held[key] = _shown(value, False)
    for _ in range(len(keys) + 1):
        reading = {**row, **dict.fromkeys(held)} if isinstance(row, Mapping) else _Held(row, held)
        try:
            model = response_class.model_validate(reading)
        except ValidationError as error:
            refused = {entry["loc"][0] for entry in error.errors()
                       if entry["loc"] and entry["loc"][0] in keys} - held.keys()
            if not refused:
                break
            for key in refused:
                held[key] = _shown(_value(row, key), keys[key] in own_bytes)
            continue
        for key, shown in held.items():
            model.__dict__[keys[key]] = shown
        return model
    # a field that takes no None either (a required one), or a rule of the whole model: the
    # values set as they are, then each one validated on its own where its field takes it
    values = {}
    for key, name in keys.items():
        value = held[key] if key in held else _value(row, key)
        if value is not _MISSING:
            values[name] = value
    model = response_class.model_construct(**values)
    validator = response_class.__pydantic_validator__
    for key, name in keys.items():
        if key in held or name not in values:
            continue
        try:
            validator.validate_assignment(model, name, values[name])
        except ValidationError:
            model.__dict__[name] = _shown(values[name], name in own_bytes)
    return model


def holds_stored_values(response_class: type, row: Any) -> bool:
    """Whether a table model's row holds, among its loaded values, a ``StoredText`` or a byte
    string for a field of ``response_class`` that holds none."""
    values = row if isinstance(row, Mapping) else getattr(row, "__dict__", {})
    own_bytes = None
    for name, value in values.items():
        if type(value) is StoredText:
            return True
        if _is_bytes(value):
            own_bytes = bytes_fields(response_class) if own_bytes is None else own_bytes
            if name not in own_bytes:
                return True
    return False


def answer_of(response_class: type, row: Any) -> BaseModel:
    """``response_class.model_validate(row)``, or, when that refuses a value the row holds or
    the row holds a value as stored (``holds_stored_values``), the answer of ``as_stored``."""
    try:
        model = response_class.model_validate(row)
    except ValidationError:
        return as_stored(response_class, row)
    return as_stored(response_class, row) if holds_stored_values(response_class, row) else model
