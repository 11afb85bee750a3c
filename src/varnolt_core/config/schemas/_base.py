"""Common base of the settings sections."""

from __future__ import annotations

import difflib
from collections.abc import Mapping
from typing import Any, Optional, get_args, get_origin

from pydantic import AliasChoices, AliasPath, BaseModel, ConfigDict


class SettingModel(BaseModel):
    """Base of every settings section.

    Validation errors never repeat the offending input: a configuration holds secrets
    (database passwords, the token key) and its errors end up in logs.

    Keys that no field takes are ignored, so a misspelt key would silently leave its
    setting at the default: :meth:`unknown_keys` finds them for the start-up warnings.
    """

    model_config = ConfigDict(hide_input_in_errors=True, extra="ignore")

    @classmethod
    def unknown_keys(cls, data: Any) -> list[tuple[tuple, Optional[str]]]:
        """The keys of ``data`` (this section's settings as written, before validation)
        that no field of the section takes, at every level the schema describes: nested
        sections and the entries of lists of sections. Each comes as (location, nearest
        known key or None); the location is the path of keys and list positions below
        ``data``. Free-form mappings (driver arguments) and sections that allow extra keys
        are not looked into; aliases count as known keys."""
        found: list[tuple[tuple, Optional[str]]] = []
        _walk(cls, data, (), found, set())
        return found


def _field_keys(model: type[BaseModel]) -> dict[Any, Optional[str]]:
    """The keys a section takes: each accepted key -> the field it sets (None for an alias
    path, whose value is not a section of its own)."""
    populate = bool(model.model_config.get("populate_by_name"))
    keys: dict[Any, Optional[str]] = {}
    for name, field in model.model_fields.items():
        aliases: list[Any] = []
        alias = field.validation_alias if field.validation_alias is not None else field.alias
        for choice in alias.choices if isinstance(alias, AliasChoices) else [alias] if alias is not None else []:
            if isinstance(choice, AliasPath):
                if choice.path:
                    keys.setdefault(choice.path[0], None)
            else:
                aliases.append(choice)
        if not aliases or populate:
            keys[name] = name
        for key in aliases:
            keys[key] = name
    return keys


def _sections_in(annotation: Any) -> list[type[BaseModel]]:
    """The section types a field's annotation holds directly, in a list or in an optional:
    not those inside a mapping (its keys are data, not settings)."""
    if isinstance(annotation, type) and issubclass(annotation, BaseModel):
        return [annotation]
    if get_origin(annotation) in (dict, Mapping):
        return []
    found: list[type[BaseModel]] = []
    for argument in get_args(annotation):
        found += _sections_in(argument)
    return found


def _walk(model: type[BaseModel], data: Any, where: tuple, found: list, active: set) -> None:
    # A YAML alias can make a mapping hold itself: a mapping already being walked is skipped.
    if not isinstance(data, dict) or id(data) in active:
        return
    active.add(id(data))
    try:
        keys = _field_keys(model)
        extra_allowed = model.model_config.get("extra") == "allow"
        known = [key for key in keys if isinstance(key, str)]
        for key, value in data.items():
            try:
                taken = key in keys
            except TypeError:  # a key that can't be hashed
                taken = False
            if not taken:
                if not extra_allowed:
                    nearest = difflib.get_close_matches(key, known, n=1) if isinstance(key, str) else []
                    found.append((where + (key,), nearest[0] if nearest else None))
                continue
            field = keys[key]
            if field is None:
                continue
            sections = _sections_in(model.model_fields[field].annotation)
            if not sections:
                continue
            if isinstance(value, dict):
                _walk(sections[0], value, where + (key,), found, active)
            elif isinstance(value, list):
                for index, item in enumerate(value):
                    _walk(sections[0], item, where + (key, index), found, active)
    finally:
        active.discard(id(data))


def none_as_empty_dict(value: Any) -> Any:
    """A key written without a value (null) means an empty mapping."""
    return {} if value is None else value


def none_as_empty_list(value: Any) -> Any:
    """A key written without a value (null) means an empty list."""
    return [] if value is None else value
