import datetime
import logging
import re

import sqlalchemy
import sqlmodel

from composer_models import CmpBigNode, CmpTenantItem, CmpUser
from varnolt_core.schemas import query_request
from varnolt_core.tools import column_probe, select_composer, tenant_guard
from varnolt_core.tools.select_composer import SelectComposer
from varnolt_core.type import var


def test_module_namespace_holds_its_imports():
    expected = {
        "logging": logging, "re": re, "datetime": datetime.datetime, "date": datetime.date, "time": datetime.time,
        "and_": sqlmodel.and_, "or_": sqlmodel.or_, "AutoString": sqlmodel.AutoString, "SQLModel": sqlmodel.SQLModel,
        "BigInteger": sqlalchemy.BigInteger,
        "convert_datetime_iso_to_standard": column_probe.convert_datetime_iso_to_standard,
        "get_class_fields_with_sa_type": column_probe.get_class_fields_with_sa_type,
        "TenantManager": tenant_guard.TenantManager,
        "QuerySimpleCondition": query_request.QuerySimpleCondition,
        "QueryLogicOperation": query_request.QueryLogicOperation,
        "Condition": query_request.Condition, "QueryRequest": query_request.QueryRequest,
        "SQLModelDB": var.SQLModelDB, "SQLModelResponse": var.SQLModelResponse,
    }
    assert {name: getattr(select_composer, name) for name in expected} == expected
    assert SelectComposer.__module__ == "varnolt_core.tools.select_composer"
    assert SelectComposer.__bases__ == (object,)


def test_operations_in_declaration_order():
    names = [n for n, v in vars(SelectComposer).items() if isinstance(v, (classmethod, staticmethod))]
    assert names == [
        "build_list", "_get_result_fields", "_format_datetime", "get_order_by", "get_fields",
        "_get_fields_and_alias", "get_where", "_get_where", "_build_simple_condition",
        "get_condition_python_value", "_build_logic_operation", "_build_tree_convert_dict",
        "_get_response_class_from_items_0", "_build_tree_by_pid", "method_name", "build_tree",
        "_reset_select_fields_with_tag", "_result_select_fields", "check_query_request", "_check_shaping",
    ]
    static = {n for n, v in vars(SelectComposer).items() if isinstance(v, staticmethod)}
    assert static == {"get_order_by", "_get_fields_and_alias", "_get_where", "get_condition_python_value",
                      "_build_logic_operation"}


def test_globals_are_read_at_call_time(monkeypatch):
    seen = []

    class Tenants(tenant_guard.TenantManager):
        @classmethod
        def apply_tenant_condition(cls, *, db_model, conditions):
            seen.append(db_model)
            return conditions

    def only_ids(model_class, sa_type):
        return ["id"], ["id"]

    monkeypatch.setattr(select_composer, "TenantManager", Tenants)
    monkeypatch.setattr(select_composer, "get_class_fields_with_sa_type", only_ids)
    cond = query_request.QuerySimpleCondition(field="id", op="=", val=1)
    SelectComposer.get_where(cond, CmpTenantItem)
    assert seen == [CmpTenantItem]
    assert SelectComposer.build_list(None, [CmpUser(id=3, user_name="x")], CmpUser) == [{"id": "3"}]


def test_big_integer_null_stays_null_in_trees():
    q = query_request.QueryRequest(tree={"field_tag": "n"})
    out = SelectComposer.build_tree([CmpBigNode(id=None, pid=None, name="x")], query=q, model_class=CmpBigNode,
                                    response_class=None)
    assert out == [{"tag": "n", "id": None, "pid": None, "name": "x"}]
