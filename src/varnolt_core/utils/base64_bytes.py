"""Byte strings in JSON: standard base64 text.

A ``bytes`` field (PostgreSQL's ``bytea``, a ``BLOB`` or ``VARBINARY``) may hold any bytes,
which JSON text can't carry as they are. Answers write them as their standard base64 text
(RFC 4648 section 4: the alphabet with ``+`` and ``/``, ``=`` padding, no line breaks), and
request bodies and query conditions take that text for a ``bytes`` field, so what is
answered can be sent back and stores the same bytes. Text that is not that form (another
alphabet, missing padding, a line break) is refused as a value error.
"""

from __future__ import annotations

import binascii
import types
import typing
import weakref
from typing import Annotated, Any, Union

from pydantic import BeforeValidator
from pydantic.fields import FieldInfo

__all__ = ["base64_text", "bytes_from_base64", "bytes_fields", "base64_fields"]

_NOT_BASE64 = "不是有效的 base64 文本（RFC 4648 标准字母表，= 填充，不换行）"


def base64_text(data: bytes) -> str:
    """The standard base64 text of ``data``."""
    return binascii.b2a_base64(data, newline=False).decode("ascii")


def bytes_from_base64(text: str) -> bytes:
    """The bytes of a standard base64 text; ``ValueError`` for any other text."""
    try:
        data = binascii.a2b_base64(text, strict_mode=True)
    except ValueError:  # binascii.Error, or text that is not ASCII
        raise ValueError(_NOT_BASE64) from None
    # strict decoding still takes excess padding and bits set past the data ("AP9=")
    if binascii.b2a_base64(data, newline=False) != text.encode("ascii"):
        raise ValueError(_NOT_BASE64)
    return data


def _from_body(value: Any) -> Any:
    return bytes_from_base64(value) if isinstance(value, str) else value


class _Base64Text:
    """The JSON schema of a bytes value taken as base64 text (its length bounds are made
    those of the text by ``_text_lengths``, once the field's bounds are on it)."""

    def __get_pydantic_json_schema__(self, schema: Any, handler: Any) -> dict:
        shown = dict(handler.resolve_ref_schema(handler(schema)))
        shown.pop("format", None)  # "binary": raw bytes, which JSON can't carry
        shown.pop("contentMediaType", None)
        shown["contentEncoding"] = "base64"
        return shown


def _text_lengths(schema: dict) -> None:
    """A field's JSON schema with the length bounds of its base64 texts those of the text of
    the bytes the field bounds: 4 characters for every 3 bytes."""
    stack, seen = [schema], 0
    while stack and seen < 10_000:
        node, seen = stack.pop(), seen + 1
        if isinstance(node, list):
            stack.extend(node)
        elif isinstance(node, dict):
            if node.get("contentEncoding") == "base64":
                for key in ("minLength", "maxLength"):
                    if isinstance(node.get(key), int):
                        node[key] = -(-node[key] // 3) * 4
            stack.extend(node.values())


def _body_field(info: FieldInfo) -> FieldInfo:
    extra = info.json_schema_extra

    def json_schema_extra(schema: dict) -> None:
        if callable(extra):
            extra(schema)
        elif isinstance(extra, dict):
            schema.update(extra)
        _text_lengths(schema)

    return FieldInfo.merge_field_infos(info, json_schema_extra=json_schema_extra)


# a bytes field of a request body: base64 text, as answers give it
_BODY_BYTES = Annotated[bytes, BeforeValidator(_from_body), _Base64Text()]

_MAX_DEPTH = 32


def _mentions_bytes(annotation: Any, depth: int = 0) -> bool:
    if annotation is bytes:
        return True
    if depth > _MAX_DEPTH:
        return False
    return any(_mentions_bytes(arg, depth + 1) for arg in typing.get_args(annotation))


def _with_body_bytes(annotation: Any, depth: int = 0) -> Any:
    """``annotation`` with every ``bytes`` in it (``Optional[bytes]``, ``list[bytes]`` ...)
    taken as base64 text."""
    if annotation is bytes:
        return _BODY_BYTES
    args = typing.get_args(annotation)
    if not args or depth > _MAX_DEPTH or not _mentions_bytes(annotation):
        return annotation
    origin = typing.get_origin(annotation)
    if origin is Annotated:
        return Annotated[(_with_body_bytes(args[0], depth + 1), *annotation.__metadata__)]
    new = tuple(_with_body_bytes(arg, depth + 1) for arg in args)
    if origin is Union or origin is types.UnionType:
        return Union[new]
    if hasattr(annotation, "copy_with"):
        return annotation.copy_with(new)
    return origin[new]


# {model class: the names of its fields whose annotation mentions bytes}
_BYTES_FIELDS: "weakref.WeakKeyDictionary[type, frozenset]" = weakref.WeakKeyDictionary()


def bytes_fields(model_class: type) -> frozenset:
    """The fields of a pydantic model class whose values are (or hold) byte strings."""
    try:
        return _BYTES_FIELDS[model_class]
    except KeyError:
        pass
    except TypeError:  # not weakly referable: worked out each time
        return _bytes_fields_of(model_class)
    names = _bytes_fields_of(model_class)
    _BYTES_FIELDS[model_class] = names
    return names


def _bytes_fields_of(model_class: type) -> frozenset:
    fields = getattr(model_class, "model_fields", None) or {}
    return frozenset(name for name, info in fields.items() if _mentions_bytes(info.annotation))


def base64_fields(schema: type) -> dict:
    """The fields of a request body model whose byte strings come as base64 text, as
    ``create_model`` takes them: {name: (annotation, field)}; empty when it has none."""
    fields = schema.model_fields
    return {name: (_with_body_bytes(fields[name].annotation), _body_field(fields[name]))
            for name in bytes_fields(schema)}
