"""Ratios of our modules against idiomatic pure-Python versions of the same code.

    PYTHONPATH=src python benchmarks/bench_context.py

Prints "ours / python" time ratios (below 1 means we are faster). Runs on a copy of the
shared test configuration, like the tests.
"""
import os
import re
import shutil
import tempfile
from pathlib import Path

_ROOT = Path(tempfile.mkdtemp(prefix="varnolt-bench-"))
shutil.copytree(Path(__file__).resolve().parents[1] / "tests" / "config", _ROOT / "config")
os.environ["VARNOLT_ROOT"] = str(_ROOT)
os.environ["VARNOLT_CONFIG_DIR"] = str(_ROOT / "config")
import timeit
from datetime import datetime
from typing import Optional

from sqlalchemy import BigInteger
from sqlmodel import Field, SQLModel, and_

from varnolt_core.app.request_context import UserInfo, get_current_user_info, set_current_user_info
from varnolt_core.tools.column_probe import convert_datetime_iso_to_standard, get_class_fields_with_sa_type
from varnolt_core.tools.tenant_guard import TenantManager

ISO = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})")


def py_convert(dt_str):
    m = re.match(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})", dt_str)
    if not m:
        raise ValueError(f"无法解析时间格式: {dt_str}")
    y, mo, d, h, mi, s = m.groups()
    return f"{y}-{mo}-{d} {h}:{mi}:{s}"


from select_composer_peer import get_class_fields_with_sa_type as py_fields  # the idiomatic Python version


class PyUserInfo:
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


def ratio(label, ours, theirs, number):
    a = min(timeit.repeat(ours, number=number, repeat=5))
    b = min(timeit.repeat(theirs, number=number, repeat=5))
    print(f"{label:40s} ours {a / number * 1e6:8.2f} us  python {b / number * 1e6:8.2f} us  ratio {a / b:5.2f}")


def main():
    text = "2025-09-22T10:30:00.123456"
    assert convert_datetime_iso_to_standard(text) == py_convert(text)
    assert get_class_fields_with_sa_type(BenchRow, BigInteger) == py_fields(BenchRow, BigInteger)
    ratio("convert_datetime_iso_to_standard", lambda: convert_datetime_iso_to_standard(text),
          lambda: py_convert(text), 200_000)
    ratio("get_class_fields_with_sa_type", lambda: get_class_fields_with_sa_type(BenchRow, BigInteger),
          lambda: py_fields(BenchRow, BigInteger), 50_000)
    ratio("UserInfo(...)", lambda: UserInfo("ann", 7, True), lambda: PyUserInfo("ann", 7, True), 200_000)
    set_current_user_info(UserInfo("ann", 7, True))
    cond = BenchRow.name == "x"
    ratio("apply_tenant_condition", lambda: TenantManager.apply_tenant_condition(db_model=BenchRow, conditions=cond),
          lambda: PyTenantManager.apply_tenant_condition(db_model=BenchRow, conditions=cond), 20_000)
    row = BenchRow(name="x")
    ratio("set_field_with_user_and_tenant", lambda: TenantManager.set_field_with_user_and_tenant(row),
          lambda: PyTenantManager.set_field_with_user_and_tenant(row), 20_000)


if __name__ == "__main__":
    try:
        main()
    finally:
        shutil.rmtree(_ROOT, ignore_errors=True)
