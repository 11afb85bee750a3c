import types

import pytest
from fastapi import HTTPException
from sqlalchemy import BigInteger

from leak_check import measure, repeat
from varnolt_core.app.request_context import UserInfo, get_current_user_info, set_current_user_info
from varnolt_core.exception.error_types import PermissionException
from varnolt_core.tools.column_probe import convert_datetime_iso_to_standard, get_class_fields_with_sa_type
from varnolt_core.tools.tenant_guard import TenantManager

from test_column_probe import CtxProbeNode
from test_tenant_guard import CtxTenantItem, StampDate

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context


def hot_paths():
    try:
        get_current_user_info()
    except HTTPException:
        pass
    set_current_user_info(UserInfo("ann", 7, True))
    try:
        UserInfo(tenant_id=True)
    except TypeError:
        pass
    TenantManager.get_tenant_condition(db_model=CtxTenantItem)
    TenantManager.apply_tenant_condition(db_model=CtxTenantItem, conditions=None)
    TenantManager.set_field_with_user_and_tenant(StampDate())
    TenantManager.check_permission(types.SimpleNamespace(tenant_id=7))
    try:
        TenantManager.check_permission(types.SimpleNamespace(tenant_id=8))
    except PermissionException:
        pass
    convert_datetime_iso_to_standard("2025-09-22T10:30:00Z")
    try:
        convert_datetime_iso_to_standard("2025-09-22")
    except ValueError:
        pass
    get_class_fields_with_sa_type(CtxProbeNode, BigInteger)


def test_hot_paths_keep_memory_flat():
    grown = measure(lambda: repeat(hot_paths, 5_000), warm=lambda: repeat(hot_paths, 1_000)).heap
    assert grown < 32 * 1024, grown
