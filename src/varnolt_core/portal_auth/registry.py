"""Model registry of the account package.

The account and policy-rule tables live in their own registry, never in
``SQLModel.metadata``: the policy adapter creates every table of its rule
class's metadata, and the development start-up check brings exactly this
metadata into the account database.
"""

from sqlalchemy.orm import registry
from sqlmodel import SQLModel

auth_registry = registry()


class RegistryModel(SQLModel, registry=auth_registry):
    ...


def get_engine_name():
    """Data source of the account tables; the identity service reads them through "Auth"."""
    return "Auth"


setattr(auth_registry, "engine_name", get_engine_name())
