"""Model registry of the enumeration package.

The enumeration tables (``t_choice_schema``, ``t_choice_field``, ``t_choice_value``) live
in their own registry, beside the account tables in the account data source, so the
development start-up check brings exactly this metadata into that database.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

enum_registry = registry()


class RegistryModel(SQLModel, registry=enum_registry):
    ...


def get_engine_name():
    """Data source of the enumeration tables."""
    return "Auth"


def get_schema_name():
    """Database schema of the enumeration tables: None, the data source's default."""
    return None


setattr(enum_registry, "engine_name", get_engine_name())
