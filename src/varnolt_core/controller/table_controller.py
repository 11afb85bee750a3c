"""The generic table controller: one guarded router of CRUD and query routes per table."""

from typing import Annotated, List, Optional, Type

from fastapi import Depends, Path
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolt_core.auth.secure_router import SecureRouter
from varnolt_core.controller.router_config import RouterConfig
from varnolt_core.schemas.query_request import INT64_MAX, QueryRequest
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.utils.response_utils import ResponseUtil

# The role under which every table controller collects its grants; the administrator roles
# inherit it when the policy is rebuilt at start-up.
DEFAULT_ROLE = "default"

# A primary key in the path: any signed 64-bit integer, the widest key a database column holds.
PrimaryId = Annotated[int, Path(ge=-INT64_MAX - 1, le=INT64_MAX)]


def _enabled(switch: Optional[RouterConfig], name: str) -> bool:
    if switch is None:
        return True
    if not isinstance(switch, RouterConfig):
        raise TypeError(f"{name} must be a RouterConfig or None, not {type(switch).__name__}")
    return bool(switch.enabled)


class AuthController:
    """Builds guarded routers over single tables."""

    @classmethod
    def create(
        cls,
        *,
        db_config_name: str,
        table_name: str,
        model_class: Type,
        create_schema: Type,
        update_schema: Type,
        response_schema: Type,
        schema_name: Optional[str] = None,
        prefix: Optional[str] = None,
        tags: Optional[List[str]] = None,
        default_role: str = DEFAULT_ROLE,
        create_router: Optional[RouterConfig] = None,
        read_router: Optional[RouterConfig] = None,
        update_router: Optional[RouterConfig] = None,
        delete_router: Optional[RouterConfig] = None,
        query_router: Optional[RouterConfig] = None,
    ) -> SecureRouter:
        """A ``SecureRouter`` over one table with its routes already declared.

        Keywords (all keyword-only):

        - ``db_config_name``: data source (``storage.database`` name) of the table; every
          request gets one session on it.
        - ``table_name``: the table's name; the permission object of every route and the
          default prefix "/v1/<table_name>" and tag.
        - ``model_class``, ``create_schema``, ``update_schema``, ``response_schema``: the
          table model, the create and update inputs and the response model.
        - ``schema_name``: database schema of the table (None: the data source's default);
          kept on the router as ``schema_name``.
        - ``prefix``, ``tags``: the router's prefix and tags (defaults above).
        - ``default_role``: role that collects the routes' grants (default "default"); the
          administrator roles inherit it at start-up.
        - ``create_router``, ``read_router``, ``update_router``, ``delete_router``,
          ``query_router``: ``RouterConfig(enabled=False)`` leaves that route out.

        Routes, relative to the prefix, each guarded by the permission (object
        ``table_name``, action in brackets) and answered through ``ResponseUtil.success``:

        - POST "/create" (create): body ``create_schema``; the created row.
        - GET "/read/{primary_id}" (read): the row.
        - PUT "/update/{primary_id}" (update): body ``update_schema``; the updated row.
        - DELETE "/delete/{primary_id}" (delete): no data.
        - POST "/query" (query): body ``QueryRequest``; a page, a list or a tree.

        Every operation goes through ``RecordKeeper``, so the tenant rules apply: rows are
        stamped on write, filtered on query, and another tenant's row is refused (403).
        """
        if type(table_name) is not str or not table_name:
            raise TypeError(f"table_name must be a non-empty str, not {table_name!r}")
        router = SecureRouter(
            default_role=default_role,
            auth_obj=table_name,
            db_config_name=db_config_name,
            prefix=f"/v1/{table_name}" if prefix is None else prefix,
            tags=[table_name] if tags is None else list(tags),
        )
        router.schema_name = schema_name
        session = Depends(router.get_async_session)

        if _enabled(create_router, "create_router"):

            async def create(create_model: create_schema, db: AsyncSession = session):
                data = await RecordKeeper.create(
                    db, model_class=model_class, create_model=create_model, response_class=response_schema
                )
                return ResponseUtil.success(data=data, name=table_name, message="新增成功")

            cls._declare(router.post, "/create", "create", f"新增 - {table_name}", create, table_name)

        if _enabled(read_router, "read_router"):

            async def read(primary_id: PrimaryId, db: AsyncSession = session):
                data = await RecordKeeper.read(db, primary_id, model_class=model_class, response_class=response_schema)
                return ResponseUtil.success(data=data, name=table_name, message="读取成功")

            cls._declare(router.get, "/read/{primary_id}", "read", f"读取 - {table_name}", read, table_name)

        if _enabled(update_router, "update_router"):

            async def update(primary_id: PrimaryId, update_model: update_schema, db: AsyncSession = session):
                data = await RecordKeeper.update(
                    db, primary_id, model_class=model_class, update_model=update_model, response_class=response_schema
                )
                return ResponseUtil.success(data=data, name=table_name, message="更新成功")

            cls._declare(router.put, "/update/{primary_id}", "update", f"更新 - {table_name}", update, table_name)

        if _enabled(delete_router, "delete_router"):

            async def delete(primary_id: PrimaryId, db: AsyncSession = session):
                await RecordKeeper.delete(db, primary_id, model_class=model_class)
                return ResponseUtil.success(name=table_name, message="删除成功")

            cls._declare(router.delete, "/delete/{primary_id}", "delete", f"删除 - {table_name}", delete, table_name)

        if _enabled(query_router, "query_router"):

            async def query(query: QueryRequest, db: AsyncSession = session):
                data = await RecordKeeper.query(db, query, model_class=model_class, response_class=response_schema)
                return ResponseUtil.success(data=data, name=table_name, message="查询成功")

            cls._declare(router.post, "/query", "query", f"查询 - {table_name}", query, table_name)

        return router

    @staticmethod
    def _declare(verb, path, action, summary, endpoint, table_name):
        # unique endpoint names keep the OpenAPI operation ids of several tables apart
        endpoint.__name__ = endpoint.__qualname__ = f"{table_name}_{action}"
        verb(path, auth_act=action, summary=summary)(endpoint)
