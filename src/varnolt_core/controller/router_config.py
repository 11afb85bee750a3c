"""The route switch of the generic table controller."""

from dataclasses import dataclass


@dataclass(frozen=True, kw_only=True)
class RouterConfig:
    """Switch of one generated route of ``AuthController.create``.

    ``RouterConfig(enabled=False)`` leaves that route out: it is not declared, so it is
    absent from the OpenAPI document, records no access rule and grants nothing. Not
    passing a switch (or passing ``RouterConfig()``) keeps the route.
    """

    enabled: bool = True
