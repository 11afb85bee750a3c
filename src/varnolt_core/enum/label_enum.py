"""Enumerations whose members carry a display label beside their stored value."""
from enum import Enum
from typing import Any, Optional


class LabelEnum(Enum):
    """Base class of enumerations stored by value and shown by label.

    Members are declared as ``NAME = value`` or ``NAME = (value, "label")``; the value is
    what the database stores, the label what users read (the member name when none is
    given)::

        class Gender(LabelEnum):
            MALE = (1, "男")
            FEMALE = (2, "女")
    """

    def __new__(cls, value: Any, label: Optional[str] = None):
        member = object.__new__(cls)
        member._value_ = value
        member._label_ = label
        return member

    @property
    def label(self) -> str:
        return self._label_ if self._label_ is not None else self.name

    @classmethod
    def resolve(cls, raw: Any) -> "LabelEnum":
        """The member that a received or stored raw value stands for.

        A member is returned as it is; otherwise the raw value is matched against the
        members' values, then (for text) against the text form of the values, the member
        names and the labels. No match raises ValueError.
        """
        if isinstance(raw, cls):
            return raw
        for member in cls:
            # True/False never stand for 1/0 (or the reverse)
            if (type(member._value_) is bool) == (type(raw) is bool) and member._value_ == raw:
                return member
        if isinstance(raw, str):
            for member in cls:
                if str(member._value_) == raw:
                    return member
            for member in cls:
                if member.name == raw:
                    return member
            for member in cls:
                if member._label_ is not None and member._label_ == raw:
                    return member
        raise ValueError(f"{raw!r} is not a valid {cls.__name__}")
