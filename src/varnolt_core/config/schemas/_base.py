"""Common base of the settings sections."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict


class SettingModel(BaseModel):
    """Base of every settings section.

    Validation errors never repeat the offending input: a configuration holds secrets
    (database passwords, the token key) and its errors end up in logs.
    """

    model_config = ConfigDict(hide_input_in_errors=True, extra="ignore")


def none_as_empty_dict(value: Any) -> Any:
    """A key written without a value (null) means an empty mapping."""
    return {} if value is None else value


def none_as_empty_list(value: Any) -> Any:
    """A key written without a value (null) means an empty list."""
    return [] if value is None else value
