"""Settings type of one ``routers`` entry: a package whose guarded routers are mounted."""

from __future__ import annotations

from typing import Any

from pydantic import Field, field_validator

from ._base import SettingModel, none_as_empty_list


class RouterConfigSetting(SettingModel):
    """One router package.

    ``name`` is the importable dotted name of the package to scan ("varnolt_core" is
    reserved for the core package); ``prefix`` is the URL prefix of its routes (empty:
    none); ``tags`` replace the routes' own tags when not empty.
    """

    name: str
    enabled: bool = True
    prefix: str = ""
    tags: list[str] = Field(default_factory=list)

    @field_validator("prefix", mode="before")
    @classmethod
    def _prefix_none(cls, value: Any) -> Any:
        return "" if value is None else value

    _tags_none = field_validator("tags", mode="before")(
        classmethod(lambda cls, value: none_as_empty_list(value))
    )
