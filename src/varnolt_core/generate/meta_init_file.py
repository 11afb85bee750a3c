"""A small per-table record that the table blueprint creates empty."""

from __future__ import annotations

from typing import Optional


class MetaInitFile:
    """Per-table record: the schema name the blueprint was asked for."""

    def __init__(self) -> None:
        self.schema_name: Optional[str] = None

    def __repr__(self) -> str:
        return f"MetaInitFile(schema_name={self.schema_name!r})"
