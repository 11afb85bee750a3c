"""The generator configuration."""

import pytest
from pydantic import ValidationError

from varnolt_core.generate.config import GeneratorConfig
from varnolt_core.generate.meta_init_file import MetaInitFile


def test_fields_and_defaults():
    config = GeneratorConfig(sql_engine_name="Main")
    assert (config.sql_engine_name, config.output_path, config.default_schema_name) == ("Main", None, None)
    config = GeneratorConfig(sql_engine_name="Main", output_path="out", default_schema_name="public")
    assert (config.output_path, config.default_schema_name) == ("out", "public")


def test_engine_name_is_required():
    with pytest.raises(ValidationError):
        GeneratorConfig()


def test_init_file_record_starts_empty():
    assert MetaInitFile().schema_name is None
