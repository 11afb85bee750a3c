"""Request schemas of the generic query endpoint.

A query request is itself a logic operation (a condition group), so the whole request
can be handed to the condition builder where a single condition is expected.
"""
from __future__ import annotations

from typing import Annotated, Any, List, Optional, Union

from pydantic import BaseModel, Field, field_validator, model_validator

# Largest value of a signed 64-bit integer: the widest key and offset a database takes.
INT64_MAX = 2**63 - 1

# Most conditions and groups in one request: one OR group of them stays well within
# SQLite's expression depth of 1000.
MAX_CONDITIONS = 500

# Most list values (IN lists and the like) in one request: each is a bound parameter, and
# drivers take a limited number of them (asyncpg 32767). Fixed, so a larger page size
# cannot raise it.
MAX_VALUES = 1000


def _webapp():
    """The ``webapp`` settings, which hold the bounds of a query request (read when a
    request is validated, so importing this module loads no configuration)."""
    from varnolt_core.config.host_config import HostConfig

    return HostConfig.webapp


def _part(node: Any, key: str) -> Any:
    if isinstance(node, dict):
        return node.get(key)
    return getattr(node, key, None) if isinstance(node, BaseModel) else None


def _check_condition_tree(request: Any, max_depth: int) -> None:
    """Refuses, before the tree is validated member by member, a condition tree deeper
    than ``max_depth`` groups (the request itself is the first), with more than
    ``MAX_CONDITIONS`` conditions and groups, or with more than ``MAX_VALUES`` list values
    (IN lists and the like) in all. Bounded so, the statement stays within what the
    databases take (expression depth, number of bound parameters). The walk keeps its
    own stack, so no depth of input can exhaust the interpreter's."""
    pending = [(request, 1)]
    nodes = values = 0
    while pending:
        node, depth = pending.pop()
        val = _part(node, "val")
        if isinstance(val, list):
            values += len(val)
            if values > MAX_VALUES:
                raise ValueError(f"条件的值合计不能超过 {MAX_VALUES} 个")
        members = _part(node, "conditions")
        if not isinstance(members, list):
            continue
        if depth > max_depth:
            raise ValueError(f"条件嵌套不能超过 {max_depth} 层")
        nodes += len(members)
        if nodes > MAX_CONDITIONS:
            raise ValueError(f"条件合计不能超过 {MAX_CONDITIONS} 个")
        pending.extend((member, depth + 1) for member in members)


class QuerySimpleCondition(BaseModel):
    """One comparison: `field` `op` `val` (the operator is matched after upper-casing)."""

    field: str = Field(description="模型字段名")
    op: str = Field(description="运算符: =, !=, >, >=, <, <=, LIKE, ILIKE, IN, NOT_IN, IS_NULL, IS_NOT_NULL")
    val: Any = Field(default=None, description="比较值; IN / NOT_IN 时为列表")


class QueryLogicOperation(BaseModel):
    """A condition group: `type` ("AND" or "OR") over the `conditions`, in order."""

    type: str = Field(description="逻辑运算符: AND / OR")
    conditions: List[Condition] = Field(description="条件列表")


# A mapping with field/op/val must always become a simple condition, so the members of
# the union are tried strictly in this order instead of pydantic's best-match choice.
Condition = Annotated[
    Union[QuerySimpleCondition, QueryLogicOperation],
    Field(union_mode="left_to_right"),
]


class QueryOrderBy(BaseModel):
    """One sort entry; `order` "desc" in any letter case sorts descending."""

    field: str = Field(description="排序字段名")
    order: str = Field(default="asc", description="排序方式: asc / desc")


class QueryTree(BaseModel):
    """How the rows of a "tree" query are shaped into nodes."""

    field_tag: Optional[str] = Field(default=None, description="主表节点的 tag 值")
    field_children: Optional[str] = Field(default=None, description="子表关系字段名")
    children_tag: Optional[str] = Field(default=None, description="子表节点的 tag 值")
    field_id: Optional[str] = Field(default=None, description="主表 id 字段名")
    field_pid: Optional[str] = Field(default=None, description="主表父 id 字段名")
    children_id: Optional[str] = Field(default=None, description="子表 id 字段名")
    children_pid: Optional[str] = Field(default=None, description="子表父 id 字段名")
    children_fields: Optional[List[str]] = Field(default=None, description="子表查询字段")


class QueryRequest(QueryLogicOperation):
    """The generic query request: a condition group plus projection, ordering, paging
    and tree settings. Every attribute may be reassigned (the checks fill in defaults)."""

    # conditions without a type are joined with AND (an explicit null is taken as "AND" too)
    type: Optional[str] = Field(default="AND", description="逻辑运算符: AND / OR, 默认 AND")
    conditions: Optional[List[Condition]] = Field(default=None, description="条件列表")
    fields: Optional[List[str]] = Field(default=None, description="查询字段, 可用 'name as alias'")
    orderby: Optional[List[QueryOrderBy]] = Field(default=None, description="排序")
    format: Optional[str] = Field(default=None, description="返回格式: list / page / tree")
    page: Optional[int] = Field(default=None, description="页码, 从 1 开始")
    size: Optional[int] = Field(default=None, description="每页条数")
    tree: Optional[QueryTree] = Field(default=None, description="树形设置")

    @model_validator(mode="before")
    @classmethod
    def _bounded_tree(cls, data: Any) -> Any:
        _check_condition_tree(data, _webapp().max_condition_depth)
        return data

    @field_validator("size")
    @classmethod
    def _bounded_size(cls, size: Optional[int]) -> Optional[int]:
        limit = _webapp().max_query_size
        if size is not None and not 0 <= size <= limit:
            raise ValueError(f"size 必须在 0 到 {limit} 之间")
        return size

    @field_validator("page")
    @classmethod
    def _bounded_page(cls, page: Optional[int]) -> Optional[int]:
        # every page's offset must stay a 64-bit integer at the largest size
        limit = INT64_MAX // _webapp().max_query_size
        if page is not None and not 0 <= page <= limit:
            raise ValueError(f"page 必须在 0 到 {limit} 之间")
        return page


QueryLogicOperation.model_rebuild()
QueryRequest.model_rebuild()
