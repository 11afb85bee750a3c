"""The native modules the fuzz suite drives: one ``Target`` per module.

Adding a module is one entry in ``TARGETS``; the operations are found by themselves.
A ``Target`` may add, all optional:

- ``database=True`` when the module's operations reach a database or Redis (left out of
  the sanitizer run, which selects ``-m "not database"``);
- ``domain``: a function returning objects the module works on (models, requests, rows),
  mixed into every argument beside the random values, and ``strategies``: a function
  returning Hypothesis strategies that build such objects with random fields;
- ``instances``: a function returning instances to call the instance methods on (random
  values are tried as ``self`` as well; a module-level instance of a class is found by
  itself);
- ``skip``: operation names ("Class.method" or "function") never called, with the reason
  in a comment;
- ``has_operations=False`` for a module that defines no callable (only values);
- ``echoes_arguments=True`` for a module whose operations write their arguments to the
  log by design (the logger): its standard error is not checked for the fuzz secret.

The functions run in the child process, after the module has been imported. Those of the
routing, identity, application and code generation modules are in ``fuzz_domains.py``.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Optional

import fuzz_domains as fd


@dataclass(frozen=True)
class Target:
    module: str
    database: bool = False
    domain: Optional[Callable[[], Iterable[Any]]] = None
    strategies: Optional[Callable[[], Iterable[Any]]] = None
    instances: Optional[Callable[[], Iterable[Any]]] = None
    skip: frozenset = field(default_factory=frozenset)
    echoes_arguments: bool = False
    has_operations: bool = True


# --- domain objects of the modules --------------------------------------------------------

def _model_classes():
    """A table model and its response model, made once per child process."""
    import fuzz_models

    return fuzz_models.FuzzNode, fuzz_models.FuzzNodeResponse


def _query_objects(with_deep=True):
    from varnolt_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition

    node, response = _model_classes()
    simple = QuerySimpleCondition.model_construct(field="name", op="=", val="a")
    # deeper than the recursion limit
    deep = simple
    for _ in range(1_500):
        deep = QueryLogicOperation.model_construct(type="and", conditions=[deep])
    cyclic = QueryLogicOperation.model_construct(type="or", conditions=[simple])
    cyclic.conditions.append(cyclic)
    rows = [node(id=1, name="a", pid=None), node(id=2, name="b", pid=1), node(id=3, name="c", pid=3)]
    nested = [deep, cyclic] if with_deep else []
    return [node, response, node(id=9, name="x", pid=9), rows, simple, *nested,
            QueryLogicOperation.model_construct(type="xor", conditions=None),
            QueryRequest.model_construct(), [{"id": 1, "pid": None, "tag": "a", "children": []}]]


def _query_strategies():
    """Conditions, requests and rows: mostly well formed, with a wrong part here and there."""
    from hypothesis import strategies as st

    from fuzz_values import plausible
    from varnolt_core.schemas.query_request import (QueryLogicOperation, QueryOrderBy, QueryRequest,
                                                    QuerySimpleCondition, QueryTree)

    node, _ = _model_classes()
    some = plausible()
    field = st.sampled_from(["id", "name", "pid", "tenant_id", "update_at", "missing", "name as title", ""])
    op = st.sampled_from(["=", "!=", ">", ">=", "<", "<=", "LIKE", "ILIKE", "IN", "NOT_IN", "IS_NULL",
                          "IS_NOT_NULL", "like", "~"])
    simple = st.builds(QuerySimpleCondition.model_construct, field=st.one_of(field, some),
                       op=st.one_of(op, some), val=some)
    condition = st.recursive(
        simple,
        lambda inner: st.builds(QueryLogicOperation.model_construct,
                                type=st.sampled_from(["and", "or", "AND", "xor", None]),
                                conditions=st.one_of(st.lists(inner, max_size=3), some)),
        max_leaves=6)
    tree = st.builds(QueryTree.model_construct, field_tag=st.one_of(st.none(), field),
                     field_children=st.one_of(st.none(), field), field_id=st.one_of(st.none(), field),
                     field_pid=st.one_of(st.none(), field), children_fields=st.one_of(st.none(), st.lists(field)))
    request = st.builds(
        lambda base, extra: QueryRequest.model_construct(**{**base, **extra}),
        st.fixed_dictionaries({}, optional={
            "type": st.sampled_from(["and", "or"]), "conditions": st.lists(condition, max_size=3),
            "fields": st.lists(field, max_size=3),
            "orderby": st.lists(st.builds(QueryOrderBy.model_construct, field=field,
                                          order=st.sampled_from(["asc", "desc", "up"])), max_size=2),
            "format": st.sampled_from(["list", "page", "tree", "xml"]), "page": st.integers(-1, 3),
            "size": st.integers(-1, 50), "tree": tree}),
        st.dictionaries(st.sampled_from(["fields", "page", "tree", "conditions"]), some, max_size=1))
    row = st.builds(node, id=st.integers(-2, 5), pid=st.one_of(st.none(), st.integers(-2, 5)),
                    name=st.sampled_from(["a", "b", ""]))
    return [condition, request, row, st.lists(row, max_size=5),
            st.lists(st.fixed_dictionaries({"id": st.integers(0, 4), "pid": st.one_of(st.none(), st.integers(0, 4)),
                                            "tag": st.sampled_from(["a", "b"]), "name": st.just("n")}),
                     max_size=5)]


def _sessions():
    """Sessions on a SQLite file of the child's own root, holding the fuzz table."""
    import os

    from sqlalchemy.ext.asyncio import create_async_engine
    from sqlmodel import Session, SQLModel, create_engine
    from sqlmodel.ext.asyncio.session import AsyncSession

    node, _ = _model_classes()
    path = os.path.join(os.environ["VARNOLT_ROOT"], "fuzz.db")
    engine = create_engine(f"sqlite:///{path}")
    SQLModel.metadata.create_all(engine, tables=[node.__table__])
    return [Session(engine), AsyncSession(create_async_engine(f"sqlite+aiosqlite:///{path}"))]


def _user_infos():
    from varnolt_core.app.request_context import UserInfo

    return [UserInfo(), UserInfo(user_name="alice", tenant_id=7, tenant_enabled=True),
            UserInfo(user_name="", tenant_id=0, tenant_enabled=False)]


def _starlette_app():
    from fastapi import FastAPI

    return [FastAPI()]


# --- the table ----------------------------------------------------------------------------

TARGETS = [
    Target("varnolt_core._testing.bench_floor", domain=fd.bench_floor_domain, strategies=fd.bench_floor_strategies),
    Target("varnolt_core.auth.access_rule", strategies=fd.access_rule_strategies),
    Target("varnolt_core.auth.secure_router", domain=fd.secure_router_domain, strategies=fd.secure_router_strategies,
           instances=fd.secure_router_instances),
    Target("varnolt_core.services.policy_service", database=True, domain=fd.policy_domain),
    Target("varnolt_core.services.identity_service", database=True, domain=fd.identity_domain,
           strategies=fd.identity_strategies),
    # generator_* write the generated modules under the configuration's output path, here
    # inside the child's root.
    Target("varnolt_core.services.codegen_service", database=True, domain=fd.codegen_domain,
           instances=fd.codegen_instances),
    Target("varnolt_core.portal_auth.controller_table.auth", database=True, domain=fd.auth_controller_domain),
    Target("varnolt_core.portal_auth.controller_table.guard_target", has_operations=False),  # reserved, empty
    Target("varnolt_core.portal_auth.controller_table.guard_verb", has_operations=False),  # reserved, empty
    # Routers only (their operations are the generic controller's, in Python); the routers are
    # instances of the secure_router target.
    Target("varnolt_core.portal_enum.controller_table.t_choice_value", database=True, has_operations=False),
    Target("varnolt_core.portal_enum.controller_table.t_choice_schema", database=True, has_operations=False),
    Target("varnolt_core.portal_enum.controller_table.t_choice_field", database=True, has_operations=False),
    Target("varnolt_core.app.service_host", database=True, domain=fd.service_host_domain),
    Target("varnolt_core.generate.column_blueprint", domain=fd.column_domain, strategies=fd.column_strategies),
    Target("varnolt_core.generate.table_blueprint", database=True, domain=fd.blueprint_domain,
           strategies=lambda: [*fd.blueprint_strategies(), *fd.made_blueprints()], instances=fd.blueprint_instances),
    Target("varnolt_core.generate.view_blueprint", database=True, domain=fd.blueprint_domain,
           strategies=lambda: [*fd.blueprint_strategies(), *fd.made_blueprints()], instances=fd.blueprint_instances),
    # The writers write wherever they are told (the fuzz runs as root): only the readers and
    # the field lines are driven.
    Target("varnolt_core.generate.source_emitter", database=True, domain=fd.source_emitter_domain,
           strategies=fd.source_emitter_strategies, instances=fd.source_emitter_selves,
           skip=frozenset({"SourceEmitter._save_to_file", "SourceEmitter.save_init_file",
                           "SourceEmitter.render_template"})),
    Target("varnolt_core._testing.interop_probe"),
    Target("varnolt_core.utils.answer_json"),
    Target("varnolt_core.app.request_context", domain=_user_infos),
    Target("varnolt_core.config.host_config"),
    Target("varnolt_core.config.loader"),
    Target("varnolt_core.config.runtime_config"),
    Target("varnolt_core.engine.cache_engine", database=True),
    Target("varnolt_core.engine.file_store"),
    Target("varnolt_core.engine.policy_engine", database=True),
    Target("varnolt_core.engine.sql_engine", database=True),
    Target("varnolt_core.exception.error_mapping", domain=_starlette_app),
    Target("varnolt_core.exception.error_types"),
    Target("varnolt_core.logger.logging_", echoes_arguments=True),
    Target("varnolt_core.models.single_float"),
    Target("varnolt_core.services.choice_service"),
    # Without the deep conditions: the records' model_dump (pydantic) renders a deep model
    # in cubic time, which would count as a hang.
    Target("varnolt_core.services.record_keeper", database=True,
           domain=lambda: [*_query_objects(with_deep=False), *_sessions()], strategies=_query_strategies),
    Target("varnolt_core.services.session_service", database=True),
    Target("varnolt_core.sqlmodel_ext.field"),
    Target("varnolt_core.tools.column_probe", domain=_query_objects),
    Target("varnolt_core.tools.select_composer", domain=_query_objects, strategies=_query_strategies),
    Target("varnolt_core.tools.tenant_guard", domain=lambda: [*_user_infos(), *_query_objects()]),
    Target("varnolt_core.type.var", has_operations=False),  # type variables only
]

# Modules of the suite's own test: one misbehaviour each, which the suite must report.
SELF_TESTS = [Target("fuzz_selftest")]

BY_MODULE = {target.module: target for target in TARGETS + SELF_TESTS}
