"""Request context, tenancy and column helpers against plain-Python peers, in one process.

    python benchmarks/bench_context.py      (or: benchmarks/run context)

Runs on a copy of the shared test configuration, like the tests.
"""
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

harness.temp_project()
from datetime import datetime
from typing import Optional

from sqlalchemy import BigInteger
from sqlmodel import Field, SQLModel, and_

from varnolt_core.app.request_context import UserInfo, get_current_user_info, set_current_user_info
from varnolt_core.tools.column_probe import convert_datetime_iso_to_standard, get_class_fields_with_sa_type
from varnolt_core.tools.tenant_guard import TenantManager

ISO = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})")
_match = ISO.match


def py_convert(dt_str):
    """Fast: the pattern compiled once at import and its bound match method kept; a match
    fixes every position, so the result is two slices of the text (no groups, no format)."""
    if not _match(dt_str):
        raise ValueError(f"无法解析时间格式: {dt_str}")
    return dt_str[:10] + " " + dt_str[11:19]


from select_composer_peer import get_class_fields_with_sa_type as py_fields  # noqa: E402  (dicts, no list scans)


class PyUserInfo:
    """Plain class with exact-type checks by `type(x) is T` (no isinstance walk, no
    validation library)."""

    def __init__(self, user_name=None, tenant_id=None, tenant_enabled=None):
        if user_name is not None and type(user_name) is not str:
            raise TypeError("user_name")
        if tenant_id is not None and type(tenant_id) is not int:
            raise TypeError("tenant_id")
        self.user_name = user_name
        self.tenant_id = tenant_id
        self.tenant_enabled = tenant_enabled if tenant_enabled is not None else False
        if not self.tenant_enabled:
            self.tenant_id = None


class PyTenantManager:
    """The tenant rules as plain class methods: one context read per call, `hasattr` on the
    model class, the SQL expression built only when a tenant filter applies."""

    @classmethod
    def _check_enable(cls):
        info = get_current_user_info()
        if info.tenant_enabled and not info.tenant_id:
            raise ValueError
        return info

    @classmethod
    def apply_tenant_condition(cls, *, db_model, conditions):
        if not hasattr(db_model, "tenant_id"):
            return conditions
        info = cls._check_enable()
        if info.tenant_enabled and info.tenant_id:
            return and_(db_model.tenant_id == info.tenant_id, conditions)
        return conditions

    @classmethod
    def set_field_with_user_and_tenant(cls, db_model):
        info = cls._check_enable()
        if hasattr(db_model, "tenant_id"):
            if not db_model.tenant_id:
                db_model.tenant_id = info.tenant_id
            elif info.tenant_id and db_model.tenant_id != info.tenant_id:
                raise PermissionError
        if hasattr(db_model, "create_by") and not db_model.create_by:
            db_model.create_by = info.user_name
        if hasattr(db_model, "update_by"):
            db_model.update_by = info.user_name
        if hasattr(db_model, "update_at"):
            if db_model.__table__.columns["update_at"].type.python_type == datetime:
                db_model.update_at = datetime.now()


class BenchRow(SQLModel, table=True):
    __tablename__ = "bench_ctx_row"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = ""
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = Field(default=None, sa_type=__import__("sqlalchemy").DateTime)
    parent_id: Optional[int] = Field(default=None, sa_type=BigInteger)


def main():
    text = "2025-09-22T10:30:00.123456"
    assert convert_datetime_iso_to_standard(text) == py_convert(text)
    assert get_class_fields_with_sa_type(BenchRow, BigInteger) == py_fields(BenchRow, BigInteger)
    rows = [
        harness.compare("convert_datetime_iso_to_standard", lambda: convert_datetime_iso_to_standard(text),
                        lambda: py_convert(text), number=100_000),
        harness.compare("get_class_fields_with_sa_type", lambda: get_class_fields_with_sa_type(BenchRow, BigInteger),
                        lambda: py_fields(BenchRow, BigInteger), number=20_000),
        harness.compare("UserInfo(...)", lambda: UserInfo("ann", 7, True), lambda: PyUserInfo("ann", 7, True),
                        number=100_000),
    ]
    set_current_user_info(UserInfo("ann", 7, True))
    cond = BenchRow.name == "x"
    rows.append(harness.compare(
        "apply_tenant_condition", lambda: TenantManager.apply_tenant_condition(db_model=BenchRow, conditions=cond),
        lambda: PyTenantManager.apply_tenant_condition(db_model=BenchRow, conditions=cond), number=10_000))
    row = BenchRow(name="x")
    rows.append(harness.compare(
        "set_field_with_user_and_tenant", lambda: TenantManager.set_field_with_user_and_tenant(row),
        lambda: PyTenantManager.set_field_with_user_and_tenant(row), number=10_000))
    harness.report(rows)


if __name__ == "__main__":
    main()
