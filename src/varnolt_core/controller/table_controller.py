"""The generic table controller: one guarded router of CRUD and query routes per table."""

import inspect
import typing
import weakref
from decimal import Decimal
from typing import Any, List, Optional, Type

from fastapi import Depends
from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, ConfigDict, Field, ValidationInfo, create_model, field_validator
from pydantic.fields import FieldInfo
from pydantic_core import PydanticCustomError
from sqlalchemy import ARRAY, JSON
from sqlalchemy import inspect as sa_inspect
from sqlalchemy.exc import NoInspectionAvailable
from sqlalchemy.orm.exc import UnmappedColumnError
from sqlmodel.ext.asyncio.session import AsyncSession

from varnolt_core.auth.secure_router import SecureRouter
from varnolt_core.controller.exact_numbers import (ExactNumberRoute, date_time_validators, float_validators,
                                                   integer_validators)
from varnolt_core.controller.router_config import RouterConfig
from varnolt_core.exception.error_types import DataNotFoundException, shown_value
from varnolt_core.models.column_types import DbText, text_form
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.tools.select_composer import credential_fields
from varnolt_core.utils.base64_bytes import base64_fields
from varnolt_core.utils.response_utils import ResponseUtil
from varnolt_core.utils.stored_answers import answer_of

# The role under which every table controller collects its grants; the administrator roles
# inherit it when the policy is rebuilt at start-up.
DEFAULT_ROLE = "default"

# A primary key in the path; what its column holds is checked against the column by the
# record service when the route runs.
PrimaryId = int


def _served(response_schema, model_class=None):
    """The response model as answers are written: ``response_schema`` itself, or, when it
    declares fields that hold credentials (``credential_fields``: named like one, or read
    from an attribute of ``model_class``, the table model, whose column is), a subclass of
    the same name that still reads them but leaves them out of every answer."""
    if not (isinstance(response_schema, type) and issubclass(response_schema, BaseModel)):
        return response_schema
    hidden = credential_fields(response_schema, model_class)
    if not hidden:
        return response_schema
    fields = response_schema.model_fields
    excluded = {name: (fields[name].annotation, FieldInfo.merge_field_infos(fields[name], exclude=True))
                for name in hidden}
    return create_model(response_schema.__name__, __base__=response_schema,
                        __module__=response_schema.__module__, **excluded)


def _row_keys(model_class) -> Optional[List[tuple]]:
    """(attribute name, value type) of each key column of a table whose rows are not
    addressed by one integer; None for a single integer key (and for anything unmapped)."""
    keys = _key_fields(model_class)
    if not keys or (len(keys) == 1 and keys[0][1] is int):
        return None
    return keys


def _written_by_database(column) -> bool:
    """Whether the model says the database always writes ``column`` itself."""
    identity = getattr(column, "identity", None)
    return getattr(column, "computed", None) is not None or getattr(identity, "always", False) is True


def _never_written(model_class) -> List[str]:
    """The attributes of the columns whose model says the database writes them itself: a
    generated column (``Computed``) or an identity GENERATED ALWAYS (``Identity(always=True)``).
    No body may set them; the record service refuses them (and, on PostgreSQL and MySQL/
    MariaDB, such columns the database describes that the model maps as ordinary ones)."""
    try:
        mapper = sa_inspect(model_class)
        columns = list(model_class.__table__.columns)
    except (NoInspectionAvailable, AttributeError):
        return []
    names = []
    for column in columns:
        if not _written_by_database(column):
            continue
        try:
            names.append(mapper.get_property_by_column(column).key)
        except UnmappedColumnError:
            continue
    return names


def _key_fields(model_class) -> List[tuple]:
    """(attribute name, value type) of every key column, in key order; empty for anything
    unmapped."""
    try:
        mapper = sa_inspect(model_class)
        columns = list(mapper.primary_key)
    except (NoInspectionAvailable, AttributeError):
        return []
    keys = []
    for column in columns:
        try:
            value_type = column.type.python_type
        except NotImplementedError:
            value_type = str
        keys.append((mapper.get_property_by_column(column).key, value_type))
    return keys


def _is_any(annotation) -> bool:
    """Whether a field's annotation is ``Any`` (or ``Optional[Any]``): its value is anything the
    body holds."""
    if annotation is Any:
        return True
    return typing.get_origin(annotation) is typing.Union and Any in typing.get_args(annotation)


def _refuse_containers(cls, value, info: ValidationInfo):
    if isinstance(value, (list, dict)):
        raise PydanticCustomError("scalar_only", "{field} 只能是文本、数字或布尔值", {"field": info.field_name})
    return value


def _scalar_validators(schema, model_class) -> dict:
    """The validator that makes the fields of ``schema`` typed ``Any`` whose column holds no
    lists or mappings (a column of no declared type, a type the generator doesn't know; not
    JSON, not an array) refuse a list and an object (422 naming the field): no driver binds
    one as such a column's value. Empty when there is no such field."""
    try:
        columns = sa_inspect(model_class).columns
    except (NoInspectionAvailable, AttributeError):
        return {}
    names = []
    for name, field in schema.model_fields.items():
        if not _is_any(field.annotation) or name not in columns:
            continue
        if not isinstance(columns[name].type, (JSON, ARRAY)):
            names.append(name)
    if not names:
        return {}
    return {"_untyped_take_scalars": field_validator(*names, mode="before")(_refuse_containers)}


def _text_form_fields(schema, model_class) -> List[str]:
    """The fields of ``schema`` that set a column of ``model_class`` held as the database's
    own text (``DbText``)."""
    try:
        columns = sa_inspect(model_class).columns.items()
    except (NoInspectionAvailable, AttributeError):
        return []
    held = {key for key, column in columns if isinstance(getattr(column, "type", None), DbText)}
    return [name for name in schema.model_fields if name in held]


def _take_text_form(cls, value: Any, info: ValidationInfo) -> Any:
    if value is None or isinstance(value, str):
        return value
    try:
        return text_form(value)
    except (TypeError, ValueError):
        what = (" true 或 false" if isinstance(value, bool) else "列表或对象" if isinstance(value, (list, dict))
                else " NaN 或无穷大" if isinstance(value, (int, float, Decimal)) else " " + type(value).__name__)
        raise PydanticCustomError("text_form", "{field} 必须是文本或数字，不能是{what}",
                                  {"field": info.field_name, "what": what}) from None


def text_form_validators(schema, model_class) -> dict:
    """The validator that makes the fields of a request body model whose columns are held as
    the database's own text take a text, or a JSON number as its text, and refuse true, false,
    lists and objects (422 naming the field), as ``create_model`` takes it; empty when it has
    no such field."""
    names = _text_form_fields(schema, model_class)
    if not names:
        return {}
    return {"_text_form_takes_text_or_numbers": field_validator(*names, mode="before")(_take_text_form)}


def _body_schema(schema, model_class, *, update: bool, name: Optional[str] = None):
    """The body model a create or update route reads: ``schema`` itself, or one model of the
    same name made from it where a body needs more than ``schema`` says:

    - the columns a body must not set freely that ``schema`` doesn't declare, optional and
      left out when not sent, so that a body naming one reaches the record service, which
      refuses it (422 naming the field), instead of being dropped unseen: a column the
      database writes itself, on create and update; on update a key column, unless its
      value is the key of the path;
    - its byte strings taken as the base64 text answers give them (``base64_fields``);
    - its integer fields refusing true and false (``integer_validators``), its float fields a
      nonzero number they would keep as 0 (``float_validators``), and its fields typed ``Any``
      whose column is not JSON or an array a list or an object (``_scalar_validators``); its
      date, date-time and time fields a number (``date_time_validators``);
    - the fields of columns held as the database's own text taking a number as its text and
      refusing true, false, lists and objects (``text_form_validators``).

    The model is a subclass of ``schema``, or, for a table model, whose subclasses can't
    validate a body, a model of its fields and configuration; it is named ``name``, by
    default as ``schema``."""
    if not (isinstance(schema, type) and issubclass(schema, BaseModel)):
        return schema
    declared = schema.model_fields
    changed = {}
    if update:
        for field, value_type in _key_fields(model_class):
            if field not in declared:
                changed[field] = (Optional[value_type], Field(default=None, description="主键：只能与路径中的值相同"))
    for field in _never_written(model_class):
        if field not in declared and field not in changed:
            changed[field] = (Optional[Any], Field(default=None, description="由数据库生成，不能写入",
                                                   json_schema_extra={"readOnly": True}))
    changed.update(base64_fields(schema))
    validators = {**integer_validators(schema), **float_validators(schema), **date_time_validators(schema),
                  **_scalar_validators(schema, model_class), **text_form_validators(schema, model_class)}
    if not changed and not validators:
        return schema
    # one model per schema and set of added fields: a schema that serves create and update
    # alike is one component of the API document, as it is without them
    made = _BODY_MODELS.setdefault(schema, {})
    name = name or schema.__name__
    key = (name, *changed)
    if key in made:
        return made[key]
    if getattr(schema, "__table__", None) is None:
        model = create_model(name, __base__=schema, __module__=schema.__module__,
                             __validators__=validators, **changed)
    else:
        every = {field: changed.pop(field, None) or (info.annotation, FieldInfo.merge_field_infos(info))
                 for field, info in declared.items()}
        every.update(changed)
        config = {option: value for option, value in schema.model_config.items()
                  if option in ConfigDict.__annotations__}
        config.pop("from_attributes", None)
        model = create_model(name, __config__=ConfigDict(**config), __module__=schema.__module__,
                             __validators__=validators, **every)
    made[key] = model
    return model


# {body schema: {(model name, fields it changes or adds ...): the body model}}
_BODY_MODELS: "weakref.WeakKeyDictionary[type, dict]" = weakref.WeakKeyDictionary()


class _BodyRules:
    """What a create or update body may not hold, before it reaches the record service (422
    naming the field, like any invalid body field):

    - null for a column that can't hold it. On create, null leaves a column to its default,
      so there only the columns without one (and not a generated key) count;
    - a text key that no keyed route could address afterwards: an empty one, or one holding
      "/", which a path segment can't carry. Rows that already hold such a key stay
      reachable through the query route."""

    def __init__(self, model_class, keys: Optional[List[tuple]]):
        self.model_class = model_class
        self.text_keys = {name for name, value_type in keys or () if value_type is str}
        self._not_null = None

    def not_null(self, *, create: bool) -> set:
        """The attributes whose column can't be null (on create: nor left to a default).
        Worked out on the first request: the model's relationships may name classes that
        are only imported later, so its mapper is not looked at when the routes are made."""
        if self._not_null is None:
            on_create, on_update = set(), set()
            try:
                mapper = sa_inspect(self.model_class)
                columns = list(mapper.columns.items())
            except (NoInspectionAvailable, AttributeError):
                columns = []
            for key, column in columns:
                # a column the database writes itself is refused whatever its value
                if getattr(column, "nullable", True) or _written_by_database(column):
                    continue
                on_update.add(key)
                generated = column is getattr(column.table, "autoincrement_column", None)
                if column.default is None and column.server_default is None and not generated:
                    on_create.add(key)
            self._not_null = (on_create, on_update)
        return self._not_null[0 if create else 1]

    def check(self, data: dict, *, create: bool) -> None:
        not_null = self.not_null(create=create)
        errors = []
        for name, value in data.items():
            if value is None and name in not_null:
                errors.append({"type": "value_error", "loc": ("body", name), "msg": f"{name} 不能为 null"})
            elif name in self.text_keys and isinstance(value, str) and (not value or "/" in value):
                errors.append({"type": "value_error", "loc": ("body", name), "msg": f"{name} 不能为空，也不能包含 /"})
        if errors:
            raise RequestValidationError(errors)


class _KeyedRoutes:
    """Read, update and delete routes of a table whose rows need every key column to be
    found: "/read/{a}/{b}" and so on. The row is found, and an update set, by the record
    service (``RecordKeeper._get_by_key``, ``_update_row``), so the same rules apply as to a
    single integer key: the key fitted to its columns, the tenant check, the view lookup."""

    def __init__(self, router, keys, table_name, model_class, update_schema, response_schema, session, rules):
        self.rules = rules
        self.router, self.keys, self.table_name = router, keys, table_name
        self.model_class, self.update_schema, self.response_schema = model_class, update_schema, response_schema
        self.session = session
        names = {name for name, _ in keys}
        self.db_name = _free_name("db", names)
        self.body_name = _free_name("update_model", names)
        self.path = "/".join("{%s}" % name for name, _ in keys)

    def declare(self, *, read: bool, update: bool, delete: bool) -> None:
        table_name = self.table_name
        if read:
            async def read_row(**values):
                return self._answer(await self._row(values, "要读取的数据不存在"), "读取成功")

            self._route(self.router.get, "/read/", "read", f"读取 - {table_name}", read_row, False)
        if update:
            async def update_row(**values):
                db = values[self.db_name]
                data = values[self.body_name].model_dump(exclude_unset=True)
                self.rules.check(data, create=False)
                row = await self._row(values, "要更新的数据不存在")
                await RecordKeeper._update_row(db, row, model_class=self.model_class, update_model=data)
                await RecordKeeper._commit_row(db, row)
                return self._answer(row, "更新成功")

            self._route(self.router.put, "/update/", "update", f"更新 - {table_name}", update_row, True)
        if delete:
            async def delete_row(**values):
                row = await self._row(values, "要删除的数据不存在")
                db = values[self.db_name]
                await RecordKeeper._delete_row(db, row, model_class=self.model_class)
                await db.commit()
                return ResponseUtil.success(name=table_name, message="删除成功")

            self._route(self.router.delete, "/delete/", "delete", f"删除 - {table_name}", delete_row, False)

    def _answer(self, row, message):
        # a value the response model refuses (stored by another program) is answered as stored
        return ResponseUtil.success(data=answer_of(self.response_schema, row), name=self.table_name,
                                    message=message)

    async def _row(self, values, message):
        key = tuple(values[name] for name, _ in self.keys)
        row = await RecordKeeper._get_by_key(values[self.db_name], key, model_class=self.model_class)
        if row is None:
            # the error's primary_id is one integer: the key values go into the message
            shown = ", ".join(f"{name}={shown_value(value)}" for (name, _), value in zip(self.keys, key))
            raise DataNotFoundException(
                message=f"{message}「{self.model_class.__name__}」,请确认 {shown} 真实存在",
                model_class=self.model_class.__name__, primary_field=[name for name, _ in self.keys])
        return row

    def _route(self, verb, path, action, summary, endpoint, with_body):
        parameters = [inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, annotation=_path_type(value_type))
                      for name, value_type in self.keys]
        if with_body:
            parameters.append(inspect.Parameter(self.body_name, inspect.Parameter.KEYWORD_ONLY,
                                                annotation=self.update_schema))
        parameters.append(inspect.Parameter(self.db_name, inspect.Parameter.KEYWORD_ONLY,
                                            annotation=AsyncSession, default=self.session))
        endpoint.__signature__ = inspect.Signature(parameters)
        AuthController._declare(verb, path + self.path, action, summary, endpoint, self.table_name)


def permission_object(schema_name: Optional[str], table_name: str) -> str:
    """The permission object of a table controller's routes: "<schema>.<table>" for a table
    of a named schema, the table name alone otherwise."""
    return f"{schema_name}.{table_name}" if schema_name else table_name


def _path_type(value_type):
    if value_type is int:
        return PrimaryId
    return value_type


def _free_name(name: str, taken: set) -> str:
    while name in taken:
        name += "_"
    return name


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
        - ``table_name``: the table's name; the default prefix "/v1/<table_name>" and tag,
          and, with ``schema_name``, the permission object of every route (see below).
        - ``model_class``, ``create_schema``, ``update_schema``, ``response_schema``: the
          table model, the create and update inputs and the response model.
        - ``schema_name``: database schema of the table (None: the data source's default);
          kept on the router as ``schema_name``.
        - ``prefix``, ``tags``: the router's prefix and tags (defaults above).
        - ``default_role``: role that collects the routes' grants (default "default"); the
          administrator roles inherit it at start-up.
        - ``create_router``, ``read_router``, ``update_router``, ``delete_router``,
          ``query_router``: ``RouterConfig(enabled=False)`` leaves that route out.

        The permission object of the routes is "<schema_name>.<table_name>" ("sales.orders")
        when ``schema_name`` is given, so same-named tables of two schemas are separate
        permissions, and ``table_name`` alone otherwise (``permission_object``).

        Routes, relative to the prefix, each guarded by the permission (that object, action
        in brackets) and answered through ``ResponseUtil.success``:

        - POST "/create" (create): body ``create_schema``; the created row.
        - GET "/read/{primary_id}" (read): the row.
        - PUT "/update/{primary_id}" (update): body ``update_schema``; the updated row.
        - DELETE "/delete/{primary_id}" (delete): no data.
        - POST "/query" (query): body ``QueryRequest``; a page, a list or a tree.

        A table whose key is not one integer column (a composite key, a text or date key)
        gets read, update and delete routes with one path segment per key column, in key
        order and named by the model's attributes: "/read/{order_id}/{line_no}".

        Every operation goes through ``RecordKeeper`` (the keyed routes through its same
        checks), so the tenant rules apply: rows are
        stamped on write, filtered on query, and another tenant's row is refused (403).
        A view's row is looked up within the caller's tenant (a view's key need not be
        unique), so there another tenant's row is not found (404). A foreign key set on
        create or update that names another tenant's row is refused (403).

        Answers never carry a column that holds a credential (``credential_fields``): a
        response model that declares one still reads it, but leaves it out of the answer.
        A value a row holds that the response model can't take (one another program stored:
        a zero date, a NaN, text in a SQLite column of another type) is answered as stored
        (``stored_answers``): a read answers it, and a committed write is never answered as
        refused.

        A ``bytes`` field is answered as its standard base64 text and taken as that text in
        create and update bodies and in query conditions (``base64_bytes``); other text is
        answered 422 naming the field.

        A request the table can't take is answered 422 naming the field: a key or a body value
        its column can't hold, null for a column that can't be null, a text key no route could
        address (empty, or holding "/"), a column the database writes itself (a generated
        column, an identity GENERATED ALWAYS), on update a key other than the path's, a query
        the composer can't build, a foreign key naming no row, a value the database refuses as
        bad data. Create and update bodies list the columns the database writes itself and
        (update) the key columns even where the given schemas don't, so that naming one is
        refused rather than ignored. A delete changes no other row beyond
        what the schema's foreign keys declare; one they restrict is answered 409.

        Bodies are read with exact numbers (``ExactNumberRoute``): a JSON number keeps every
        digit it was written with in a decimal field, a JSON value and a query condition; an
        integer field refuses true, false and a number with a fraction (``integer_validators``).
        """
        if type(table_name) is not str or not table_name:
            raise TypeError(f"table_name must be a non-empty str, not {table_name!r}")
        router = SecureRouter(
            default_role=default_role,
            auth_obj=permission_object(schema_name, table_name),
            db_config_name=db_config_name,
            prefix=f"/v1/{table_name}" if prefix is None else prefix,
            tags=[table_name] if tags is None else list(tags),
            # bodies read with every digit of their numbers
            route_class=ExactNumberRoute,
        )
        router.schema_name = schema_name
        session = Depends(router.get_async_session)
        response_schema = _served(response_schema, model_class)
        create_body = _body_schema(create_schema, model_class, update=False)
        update_body = _body_schema(update_schema, model_class, update=True)
        if update_schema is create_schema and update_body is not create_body:
            # one schema, two bodies (the update's names the keys): two names in the API document
            update_body = _body_schema(update_schema, model_class, update=True,
                                       name=f"{update_schema.__name__}Update")
        create_schema, update_schema = create_body, update_body

        keys = _row_keys(model_class)
        rules = _BodyRules(model_class, keys)
        if keys is not None:
            # a composite or non-integer key: rows are addressed by every key column
            _KeyedRoutes(router, keys, table_name, model_class, update_schema, response_schema, session,
                         rules).declare(
                read=_enabled(read_router, "read_router"), update=_enabled(update_router, "update_router"),
                delete=_enabled(delete_router, "delete_router"))
            read_router = update_router = delete_router = RouterConfig(enabled=False)

        if _enabled(create_router, "create_router"):

            async def create(create_model: create_schema, db: AsyncSession = session):
                # dumped once: the record service takes the fields the caller set as they are
                given = create_model.model_dump(exclude_unset=True)
                rules.check(given, create=True)
                data = await RecordKeeper.create(
                    db, model_class=model_class, create_model=given, response_class=response_schema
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
                given = update_model.model_dump(exclude_unset=True)
                rules.check(given, create=False)
                data = await RecordKeeper.update(
                    db, primary_id, model_class=model_class, update_model=given, response_class=response_schema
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
