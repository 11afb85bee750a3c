"""Settings schema of the configuration's root section ``Ambervale``.

Sections and keys (see examples/config/base.yaml for a commented example):

- ``environment``: ``model`` ("dev" or "prod"), ``model_desc``, ``logging_level`` (a level
  name in any letter case), ``logging_level_desc``, ``show_merge_yaml``.
- ``webapp``: ``name``, ``version``, ``host``, ``port``, ``reload``, ``workers``, and the
  request bounds ``max_query_size``, ``max_condition_depth``, ``max_body_size``.
- ``routers``: list of router packages (:class:`RouterConfigSetting`).
- ``storage``: lists ``database``, ``redis`` and ``disk``; every entry has ``name`` and
  ``enabled``.
- ``auth``: ``tenant`` (``enabled``, ``default_tenant_id``), ``default_admin_users``,
  ``default_admin_roles``, ``default_admin_password``, ``rebuild_auth_rule``,
  ``token_jwt_secret_key``, ``token_jwt_expire_minutes``.

Ports and worker counts are integers (``port: true`` is refused, not read as 1). The token
lifetime is a finite number of minutes up to 100 years. In production
(``environment.model: prod``) the signing key must be at least 32 bytes of at least 8
distinct characters and not one of the placeholders the example ships
(:data:`EXAMPLE_SIGNING_KEYS`, whatever the blanks around it and its letter case);
development mode accepts such a key and the application warns about it when it starts.

Database entries carry two SQLAlchemy URLs, ``url`` for the synchronous engine and
``async_url`` for the asynchronous one. A relative SQLite file path in either
("sqlite:///data.db", "sqlite+aiosqlite:///data.db") is taken relative to the project
root (``CoreUtil.get_root_path()``), not to the working directory; the folder of the file
must exist.

``connect_args`` are the driver's connection arguments of both engines; when the two URLs
use different drivers (psycopg and asyncpg), ``async_connect_args`` gives the asynchronous
engine its own (absent or null: it takes ``connect_args`` too). Connect and statement
timeouts are set there, in each driver's terms.

The optional pool keys ``pool_size``, ``max_overflow``, ``pool_timeout``, ``pool_recycle``
and ``pool_pre_ping`` size the connection pools of both engines of a source; an absent key
keeps SQLAlchemy's default. Every worker process holds its own engines, so a server sees up
to workers x 2 x (pool_size + max_overflow) connections from one source.
"""

from __future__ import annotations

import math
import os
from typing import Annotated, Any, Literal, Optional, Union

from pydantic import Field, ValidationInfo, field_validator
from pydantic_core import InitErrorDetails, PydanticCustomError, ValidationError

from ._base import SettingModel, none_as_empty_dict, none_as_empty_list
from .routers import RouterConfigSetting


class EnvironmentConfigSetting(SettingModel):
    """Run mode and logging level."""

    model: Literal["dev", "prod"]
    model_desc: str = ""
    logging_level: str = "INFO"
    logging_level_desc: str = ""
    show_merge_yaml: bool = False


# A TCP port: an integer, never a boolean or a text (``port: true`` is not port 1).
Port = Annotated[int, Field(strict=True, ge=1, le=65535)]


class WebConfigSetting(SettingModel):
    """The web application: title, version, host, worker processes and request bounds."""

    name: str = "varnolt"
    version: str = "0.1.0"
    host: str = "0.0.0.0"
    port: Port = 8000
    reload: bool = False
    workers: int = Field(default=1, ge=1, strict=True)
    # Most rows a query may ask for per page, and most values in one condition list.
    max_query_size: int = Field(default=1000, ge=1)
    # Most nesting levels of a query's condition groups.
    max_condition_depth: int = Field(default=32, ge=1)
    # Most bytes of a request body; a larger one is refused with 413.
    max_body_size: int = Field(default=10 * 1024 * 1024, ge=1)


def _sqlite_at_root(url: str) -> str:
    """Anchors a relative SQLite file path of ``url`` at the project root."""
    if not url.startswith("sqlite"):
        return url
    from sqlalchemy.engine import make_url

    from ...utils.core_utils import CoreUtil

    parsed = make_url(url)
    database = parsed.database
    if (
        not database
        or database == ":memory:"
        or database.startswith("file:")
        or os.path.isabs(database)
    ):
        return url
    return parsed.set(database=str(CoreUtil.get_root_path() / database)).render_as_string(
        hide_password=False
    )


_POOL_KEYS = ("pool_size", "max_overflow", "pool_timeout", "pool_recycle", "pool_pre_ping")


class DatabaseConfigSetting(SettingModel):
    """One SQL data source, reached under its ``name``."""

    name: str
    enabled: Optional[bool] = True  # none, like false, switches the entry off
    url: str = Field(repr=False)
    async_url: str = Field(repr=False)
    echo: bool = False
    connect_args: dict[str, Any] = Field(default_factory=dict, repr=False)
    # The asynchronous engine's own driver arguments; None: it takes connect_args.
    async_connect_args: Optional[dict[str, Any]] = Field(default=None, repr=False)

    pool_size: Optional[int] = Field(default=None, ge=0)
    max_overflow: Optional[int] = Field(default=None, ge=-1)
    pool_timeout: Optional[float] = Field(default=None, gt=0)
    pool_recycle: Optional[int] = Field(default=None, ge=-1)
    pool_pre_ping: Optional[bool] = None

    _connect_args_none = field_validator("connect_args", mode="before")(
        classmethod(lambda cls, value: none_as_empty_dict(value))
    )

    def get_pool_options(self) -> dict[str, Any]:
        """The pool keywords given in the settings (both engines take them); absent ones are left out."""
        return {key: value for key in _POOL_KEYS if (value := getattr(self, key)) is not None}

    def get_async_connect_args(self) -> dict[str, Any]:
        """Driver arguments of the asynchronous engine."""
        return self.connect_args if self.async_connect_args is None else self.async_connect_args

    def get_url(self) -> str:
        """Connection URL of the synchronous engine."""
        return _sqlite_at_root(self.url)

    def get_async_url(self) -> str:
        """Connection URL of the asynchronous engine."""
        return _sqlite_at_root(self.async_url)


class RedisConfigSetting(SettingModel):
    """One Redis connection pool; ``kwargs`` go to the pool (``host``, ``port``, ``db`` win)."""

    name: str
    enabled: Optional[bool] = True  # none, like false, switches the entry off
    host: str = "127.0.0.1"
    port: Port = 6379
    db: int = 0
    kwargs: dict[str, Any] = Field(default_factory=dict, repr=False)

    _kwargs_none = field_validator("kwargs", mode="before")(
        classmethod(lambda cls, value: none_as_empty_dict(value))
    )


class DiskConfigSetting(SettingModel):
    """One storage directory, ``path`` relative to the project root."""

    name: str
    enabled: Optional[bool] = True  # none, like false, switches the entry off
    path: str


class StorageConfigSetting(SettingModel):
    """SQL data sources, Redis pools and storage directories."""

    database: list[DatabaseConfigSetting] = Field(default_factory=list)
    redis: list[RedisConfigSetting] = Field(default_factory=list)
    disk: list[DiskConfigSetting] = Field(default_factory=list)

    _lists_none = field_validator("database", "redis", "disk", mode="before")(
        classmethod(lambda cls, value: none_as_empty_list(value))
    )


class TenantConfigSetting(SettingModel):
    """Tenancy switch and the tenant of self-registered and default accounts."""

    enabled: bool = False
    default_tenant_id: int = 1


# Signing keys that the example's secrets files ship (examples/config/secrets/*.yaml):
# public, so production refuses them whatever their length.
EXAMPLE_SIGNING_KEYS = frozenset({
    "dev-placeholder-change-me-0123456789abcdef",
    "REPLACE-ME-production-refuses-this-example-key",
})

# Initial administrator passwords that the example ships (examples/config/secrets/dev.yaml):
# production refuses to start while a default administrator accepts one of them.
EXAMPLE_ADMIN_PASSWORDS = frozenset({"dev-placeholder-admin-password"})

# Fewest bytes of a production signing key: HS256 wants a key as long as its hash.
MIN_SIGNING_KEY_BYTES = 32

# Fewest distinct characters of a production signing key: a long key of one repeated
# character (or a handful) is as easy to guess as a short one.
MIN_SIGNING_KEY_CHARACTERS = 8

# Longest token lifetime: 100 years keeps the expiry far inside what datetime, timedelta
# and the token's integer "exp" claim can hold.
MAX_TOKEN_MINUTES = 100 * 365 * 24 * 60


_SHIPPED_KEYS_FOLDED = frozenset(key.casefold() for key in EXAMPLE_SIGNING_KEYS)


def signing_key_problem(key: str) -> Optional[str]:
    """Why ``key`` must not sign production tokens, or None when it may. A shipped key is
    recognised with blanks around it and in any letter case."""
    if key.strip().casefold() in _SHIPPED_KEYS_FOLDED:
        return "is a placeholder shipped with the example"
    if len(key.encode("utf-8", "surrogatepass")) < MIN_SIGNING_KEY_BYTES:
        return f"is shorter than {MIN_SIGNING_KEY_BYTES} bytes"
    if len(set(key)) < MIN_SIGNING_KEY_CHARACTERS:
        return f"has fewer than {MIN_SIGNING_KEY_CHARACTERS} distinct characters"
    return None


class AuthConfigSetting(SettingModel):
    """Accounts, roles and bearer tokens."""

    tenant: TenantConfigSetting = Field(default_factory=TenantConfigSetting)
    default_admin_users: list[str] = Field(default_factory=list)
    default_admin_roles: list[str] = Field(default_factory=list)
    # Initial password of the default administrator accounts created in development
    # mode; unset means those accounts are not created.
    default_admin_password: Optional[str] = Field(default=None, repr=False)
    rebuild_auth_rule: bool = False
    # No default on purpose: every deployment signs its tokens with its own key.
    token_jwt_secret_key: str = Field(min_length=1, repr=False)
    token_jwt_expire_minutes: Union[int, float] = Field(default=30, gt=0, le=MAX_TOKEN_MINUTES)

    @field_validator("token_jwt_expire_minutes", mode="before")
    @classmethod
    def _finite_minutes(cls, value: Any) -> Any:
        # not a boolean, a text or infinity: each would only fail at the first login
        if isinstance(value, bool) or not isinstance(value, (int, float)) or (
            isinstance(value, float) and not math.isfinite(value)
        ):
            raise PydanticCustomError("finite_minutes", "Input should be a finite number of minutes")
        return value

    _lists_none = field_validator("default_admin_users", "default_admin_roles", mode="before")(
        classmethod(lambda cls, value: none_as_empty_list(value))
    )


class HostConfigSetting(SettingModel):
    """The validated settings of the root section ``Ambervale``."""

    environment: EnvironmentConfigSetting
    webapp: WebConfigSetting = Field(default_factory=WebConfigSetting)
    routers: list[RouterConfigSetting] = Field(default_factory=list)
    storage: StorageConfigSetting = Field(default_factory=StorageConfigSetting)
    auth: AuthConfigSetting

    _routers_none = field_validator("routers", mode="before")(
        classmethod(lambda cls, value: none_as_empty_list(value))
    )

    @field_validator("auth")
    @classmethod
    def _production_signing_key(cls, auth: AuthConfigSetting, info: ValidationInfo) -> AuthConfigSetting:
        """Production refuses a signing key that anyone could know or guess."""
        environment = info.data.get("environment")
        if environment is None or environment.model != "prod":
            return auth
        problem = signing_key_problem(auth.token_jwt_secret_key)
        if problem is None:
            return auth
        error = PydanticCustomError(
            "production_signing_key",
            "The signing key {problem}; production needs a random key of its own, at least {size} bytes",
            {"problem": problem, "size": MIN_SIGNING_KEY_BYTES},
        )
        # reported at the key itself, not at the whole section
        raise ValidationError.from_exception_data(
            "AuthConfigSetting",
            [InitErrorDetails(type=error, loc=("token_jwt_secret_key",), input=auth.token_jwt_secret_key)],
        )

    def get_default_tenant_id(self) -> int:
        """Tenant id of self-registered accounts and of the default administrators."""
        return self.auth.tenant.default_tenant_id
