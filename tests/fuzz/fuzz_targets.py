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

The functions run in the child process, after the module has been imported.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Iterable, Optional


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


def _query_objects():
    from varnolt_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition

    node, response = _model_classes()
    simple = QuerySimpleCondition.model_construct(field="name", op="=", val="a")
    deep = simple
    for _ in range(20_000):
        deep = QueryLogicOperation.model_construct(type="and", conditions=[deep])
    cyclic = QueryLogicOperation.model_construct(type="or", conditions=[simple])
    cyclic.conditions.append(cyclic)
    rows = [node(id=1, name="a", pid=None), node(id=2, name="b", pid=1), node(id=3, name="c", pid=3)]
    return [node, response, node(id=9, name="x", pid=9), rows, simple, deep, cyclic,
            QueryLogicOperation.model_construct(type="xor", conditions=None),
            QueryRequest.model_construct(), [{"id": 1, "pid": None, "tag": "a", "children": []}]]


def _query_strategies():
    from hypothesis import strategies as st

    from fuzz_values import WORDS, values
    from varnolt_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition

    node, _ = _model_classes()
    anything = values()
    word = st.sampled_from(WORDS)
    return [
        st.builds(QuerySimpleCondition.model_construct, field=st.one_of(word, anything),
                  op=st.one_of(word, anything), val=anything),
        st.builds(QueryLogicOperation.model_construct, type=st.one_of(word, anything),
                  conditions=st.lists(anything, max_size=3)),
        st.builds(lambda fields: QueryRequest.model_construct(**fields),
                  st.dictionaries(word, anything, max_size=4)),
        st.builds(node, id=st.integers(-2, 5), pid=st.one_of(st.none(), st.integers(-2, 5)), name=word),
    ]


def _user_infos():
    from varnolt_core.app.request_context import UserInfo

    return [UserInfo(), UserInfo(user_name="alice", tenant_id=7, tenant_enabled=True),
            UserInfo(user_name="", tenant_id=0, tenant_enabled=False)]


def _starlette_app():
    from fastapi import FastAPI

    return [FastAPI()]


# --- the table ----------------------------------------------------------------------------

TARGETS = [
    Target("varnolt_core._testing.interop_probe"),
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
    Target("varnolt_core.services.choice_service"),
    Target("varnolt_core.services.record_keeper", database=True, domain=_query_objects,
           strategies=_query_strategies),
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
