"""Resolution of a record field's raw value to a LabelEnum member."""
from typing import Any, Type

from varnolt_core.enum.label_enum import LabelEnum


def resolve_enum_field(data: dict, field_name: str, enum_cls: Type[LabelEnum]) -> Any:
    """Replace ``data[field_name]`` by the member of ``enum_cls`` its raw value stands for.

    An absent field and a None value are left as they are (optional fields); a value that
    matches no member raises ValueError. Returns the stored value.
    """
    if field_name not in data:
        return None
    raw = data[field_name]
    if raw is None:
        return None
    member = enum_cls.resolve(raw)
    data[field_name] = member
    return member
