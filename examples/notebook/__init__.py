"""The example's own router package: a note table served through the generic table
controller and a hand-written report route for administrators.

Its tables live in their own model registry; the development-mode start-up finds the
registry here and creates the tables in the data source it names.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

notebook_registry = registry()


class RegistryModel(SQLModel, registry=notebook_registry):
    ...


def get_engine_name():
    """Data source of the notebook tables (a `storage.database` entry)."""
    return "Main"


def get_schema_name():
    """Database schema of the notebook tables: None, the data source's default."""
    return None


setattr(notebook_registry, "engine_name", get_engine_name())
