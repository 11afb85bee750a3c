"""The generator configuration: which data source to reflect and where to write."""

from __future__ import annotations

from typing import Optional

from pydantic import BaseModel


class GeneratorConfig(BaseModel):
    """What one code generation run works on.

    - ``sql_engine_name``: name of a ``storage.database`` entry whose engines are loaded;
    - ``output_path``: root of the generated tree ("src/varnolt_generate" when empty);
    - ``default_schema_name``: the schema name kept by blueprints asked for no schema.
    """

    sql_engine_name: str
    output_path: Optional[str] = None
    default_schema_name: Optional[str] = None
