import datetime as dt
import types
import uuid
from typing import Optional

import pytest
from fastapi import HTTPException
from fastapi.exceptions import RequestValidationError
import sqlalchemy as sa
from sqlalchemy import create_engine, insert, select
from sqlalchemy.dialects import mysql, postgresql, sqlite
from sqlmodel import Field, Session, SQLModel

from varnolt_core.app.request_context import UserInfo, get_current_user_info, set_current_user_info
from varnolt_core.exception.error_types import PermissionException
from varnolt_core.tools import tenant_guard
from varnolt_core.tools.tenant_guard import TenantManager

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context

NULL_TENANT = [{"loc": ("query", "tenant_enabled"), "msg": "多租户模式下，tenant_id = null", "type": "value_error"}]


class CtxTenantItem(SQLModel, table=True):
    __tablename__ = "ctx_tenant_item"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None


class CtxSharedItem(SQLModel, table=True):
    __tablename__ = "ctx_shared_item"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""


def stamped_model(name, column_type):
    def body(ns):
        ns["__tablename__"] = name.lower()
        ns["__annotations__"] = {
            "id": Optional[int],
            "tenant_id": Optional[int],
            "create_by": Optional[str],
            "update_by": Optional[str],
            "update_at": Optional[column_type],
        }
        ns["id"] = Field(default=None, primary_key=True)
        ns.update(tenant_id=None, create_by=None, update_by=None, update_at=None)

    return types.new_class(name, (SQLModel,), {"table": True}, body)


StampDateTime = stamped_model("CtxStampDateTime", dt.datetime)
StampDate = stamped_model("CtxStampDate", dt.date)
StampTime = stamped_model("CtxStampTime", dt.time)
StampText = stamped_model("CtxStampText", str)


def tenancy(tenant_id=7, user="ann"):
    TenantManager.set_from_token(user_name=user, tenant_id=tenant_id, tenant_enabled=True)


def no_tenancy(user="ann"):
    TenantManager.set_from_token(user_name=user, tenant_id=None, tenant_enabled=False)


def state(row):
    return (row.tenant_id, row.create_by, row.update_by, row.update_at)


# ---- setting the context ---------------------------------------------------------------


def test_set_operations_store_a_fresh_user_info(monkeypatch):
    monkeypatch.setattr(
        "varnolt_core.app.request_context.HostConfig",
        types.SimpleNamespace(auth=types.SimpleNamespace(tenant=types.SimpleNamespace(enabled=True))),
    )
    TenantManager.set(user_name="用户注册", tenant_id=1)
    info = get_current_user_info()
    assert type(info) is UserInfo and vars(info) == {"user_name": "用户注册", "tenant_id": 1, "tenant_enabled": True}

    TenantManager.set_from_token(user_name="bob", tenant_id=2, tenant_enabled=False)
    assert vars(get_current_user_info()) == {"user_name": "bob", "tenant_id": None, "tenant_enabled": False}

    TenantManager.disable()
    assert vars(get_current_user_info()) == {"user_name": None, "tenant_id": None, "tenant_enabled": False}


@pytest.mark.parametrize(
    "call",
    [
        lambda: TenantManager.set(user_name="x", tenant_id=True),
        lambda: TenantManager.set_from_token(user_name=5, tenant_id=1),
    ],
)
def test_wrong_types_leave_the_context_unchanged(call):
    tenancy(7)
    before = get_current_user_info()
    with pytest.raises(TypeError):
        call()
    assert get_current_user_info() is before


@pytest.mark.parametrize(
    "call",
    [
        lambda: TenantManager.set("x", 1),
        lambda: TenantManager.set(user_name="x"),
        lambda: TenantManager.get_tenant_condition(CtxTenantItem),
    ],
)
def test_keyword_only_and_required(call):
    with pytest.raises(TypeError):
        call()


# ---- filters ---------------------------------------------------------------------------


@pytest.mark.parametrize("dialect", [sqlite.dialect(), postgresql.dialect(), mysql.dialect()])
def test_tenant_filter_compiles(dialect):
    tenancy(7)
    where = TenantManager.get_tenant_condition(db_model=CtxTenantItem)
    sql = str(where.compile(dialect=dialect, compile_kwargs={"literal_binds": True}))
    assert sql.split(".")[-1] == "tenant_id = 7"
    assert where.left.table is CtxTenantItem.__table__ and where.left.name == "tenant_id"

    own = CtxTenantItem.name == "a"
    joined = TenantManager.apply_tenant_condition(db_model=CtxTenantItem, conditions=own)
    sql = str(joined.compile(dialect=dialect, compile_kwargs={"literal_binds": True}))
    assert sql.replace(CtxTenantItem.__tablename__ + ".", "") == "tenant_id = 7 AND name = 'a'"


def test_recurring_filters_keep_each_tenant_and_column_apart():
    """Filters are built once per column and tenant: a later request never gets the filter
    of another tenant, nor that of another model's column."""
    other = tenant_model()
    kept = {}
    for tenant in [1, 2, 1, 3, 2, 1]:
        tenancy(tenant)
        for model in (CtxTenantItem, other):
            where = TenantManager.get_tenant_condition(db_model=model)
            assert where.left.table is model.__table__
            assert type(where.right.value) is int and where.right.value == tenant
            assert kept.setdefault((model, tenant), where) is where


def test_model_without_tenant_never_reads_the_context():
    own = CtxSharedItem.name == "a"
    assert TenantManager.get_tenant_condition(db_model=CtxSharedItem) is None
    assert TenantManager.apply_tenant_condition(db_model=CtxSharedItem, conditions=own) is own


@pytest.mark.parametrize("setup", [no_tenancy, TenantManager.disable])
def test_no_filter_without_tenancy(setup):
    setup()
    own = CtxTenantItem.name == "a"
    assert TenantManager.get_tenant_condition(db_model=CtxTenantItem) is None
    assert TenantManager.apply_tenant_condition(db_model=CtxTenantItem, conditions=own) is own


def tenant_model():
    """A table model of its own for one run, so parallel runs never share rows."""
    name = f"CtxTenantRun{uuid.uuid4().hex[:12]}"

    def body(ns):
        ns["__tablename__"] = name.lower()
        ns["__annotations__"] = {"id": Optional[int], "name": str, "tenant_id": Optional[int]}
        ns["id"] = Field(default=None, primary_key=True)
        ns["name"] = Field(default="", max_length=20)
        ns["tenant_id"] = None

    return types.new_class(name, (SQLModel,), {"table": True}, body)


@pytest.fixture(params=["sqlite", "postgresql", "mariadb"])
def db(request, tmp_path):
    url = {
        "sqlite": f"sqlite:///{tmp_path / 'tenant.db'}",
        "postgresql": "postgresql+psycopg://postgres@127.0.0.1:5432/test",
        "mariadb": "mysql+pymysql://root@127.0.0.1:3306/test",
    }[request.param]
    engine = create_engine(url)
    model = tenant_model()
    model.__table__.create(engine)
    yield engine, model
    model.__table__.drop(engine)
    SQLModel.metadata.remove(model.__table__)
    engine.dispose()


def test_filter_selects_only_the_tenants_rows(db):
    engine, model = db
    with engine.begin() as conn:
        conn.execute(insert(model), [{"name": n, "tenant_id": t} for n, t in
                                     [("a", 7), ("b", 8), ("c", 7), ("d", None)]])
    tenancy(7)
    where = TenantManager.apply_tenant_condition(db_model=model, conditions=model.name != "c")
    with Session(engine) as session:
        assert session.execute(select(model.name).where(where)).scalars().all() == ["a"]
        no_tenancy()
        where = TenantManager.apply_tenant_condition(db_model=model, conditions=model.name != "c")
        assert sorted(session.execute(select(model.name).where(where)).scalars()) == ["a", "b", "d"]


# ---- context failures ------------------------------------------------------------------


@pytest.mark.parametrize(
    "rule",
    [
        lambda: TenantManager.get_tenant_condition(db_model=CtxTenantItem),
        lambda: TenantManager.apply_tenant_condition(db_model=CtxTenantItem, conditions=None),
        lambda: TenantManager.check_permission(None),
        lambda: TenantManager.check_permission(CtxSharedItem()),
        lambda: TenantManager.set_field_with_user_and_tenant(types.SimpleNamespace()),
    ],
)
def test_rules_need_a_context(rule):
    with pytest.raises(HTTPException) as info:
        rule()
    assert info.value.status_code == 401

    TenantManager.set_from_token(user_name="ann", tenant_id=None, tenant_enabled=True)
    with pytest.raises(RequestValidationError) as info:
        rule()
    assert info.value.errors() == NULL_TENANT

    tenancy(0)  # tenant 0 counts as none
    with pytest.raises(RequestValidationError):
        rule()


def test_check_enable_returns_the_stored_object():
    tenancy(7)
    assert TenantManager._check_enable() is get_current_user_info()


def test_rules_call_check_enable_through_the_class():
    calls = []

    class Counting(TenantManager):
        @classmethod
        def _check_enable(cls):
            calls.append(cls)
            return UserInfo("sub", 3, True)

    row = types.SimpleNamespace(tenant_id=None)
    Counting.set_field_with_user_and_tenant(row)
    Counting.check_permission(row)
    where = Counting.get_tenant_condition(db_model=CtxTenantItem)
    assert row.tenant_id == 3 and where.right.value == 3
    assert calls == [Counting] * 3


# ---- checks on fetched rows ------------------------------------------------------------


@pytest.mark.parametrize(
    "setup, row_tenant, refused",
    [
        (lambda: tenancy(7), 7, False),
        (lambda: tenancy(7), 8, True),
        (lambda: tenancy(7), None, True),
        (no_tenancy, None, False),
        (no_tenancy, 8, True),
        (no_tenancy, 0, True),
    ],
)
def test_check_permission(setup, row_tenant, refused):
    setup()
    row = CtxTenantItem(name="a", tenant_id=row_tenant)
    if refused:
        with pytest.raises(PermissionException) as info:
            TenantManager.check_permission(db_model=row)
        assert (info.value.code, info.value.message, info.value.errors) == (
            403, "无权操作其他租户数据", "当前用户的租户与数据的租户信息不一致")
    else:
        assert TenantManager.check_permission(row) is None


@pytest.mark.parametrize("row", [None, CtxSharedItem(name="a")])
def test_check_permission_without_tenant_column(row):
    tenancy(7)
    assert TenantManager.check_permission(row) is None


# ---- stamps ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "setup, before, after",
    [
        # tenant, create_by, update_by
        (lambda: tenancy(7), (None, None, None), (7, "ann", "ann")),
        (lambda: tenancy(7), (0, "", "old"), (7, "ann", "ann")),
        (lambda: tenancy(7), (7, "bob", "old"), (7, "bob", "ann")),
        (no_tenancy, (None, None, None), (None, "ann", "ann")),
        (no_tenancy, (0, None, None), (None, "ann", "ann")),
        (no_tenancy, (8, None, None), (8, "ann", "ann")),
        (TenantManager.disable, (None, "bob", "old"), (None, "bob", None)),
    ],
)
def test_stamp_user_and_tenant(setup, before, after):
    setup()
    row = StampText(tenant_id=before[0], create_by=before[1], update_by=before[2], update_at="keep")
    assert TenantManager.set_field_with_user_and_tenant(db_model=row) is None
    assert state(row) == (*after, "keep")


@pytest.mark.parametrize(
    "model, kind",
    [(StampDateTime, dt.datetime), (StampDate, dt.date), (StampTime, dt.time)],
)
def test_stamp_update_at_follows_the_column_type(model, kind):
    tenancy(7)
    row = model()
    start = dt.datetime.now()
    TenantManager.set_field_with_user_and_tenant(row)
    end = dt.datetime.now()
    assert type(row.update_at) is kind
    if kind is dt.datetime:
        assert start <= row.update_at <= end and row.update_at.tzinfo is None
    elif kind is dt.date:
        assert row.update_at in (start.date(), end.date())
    else:
        assert start.time() <= row.update_at <= end.time() or start.date() != end.date()
        assert row.update_at.tzinfo is None


def test_stamp_clock_is_the_module_datetime(monkeypatch):
    fixed = dt.datetime(2024, 2, 29, 13, 14, 15)

    class Clock(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return fixed

    monkeypatch.setattr(tenant_guard, "datetime", Clock)
    tenancy(7)
    rows = [StampDateTime(), StampDate(), StampTime()]
    for row in rows:
        TenantManager.set_field_with_user_and_tenant(row)
    assert [r.update_at for r in rows] == [fixed, fixed.date(), fixed.time()]


def test_stamped_date_time_is_stored(tmp_path):
    tenancy(7)
    row = StampDateTime()
    TenantManager.set_field_with_user_and_tenant(row)
    stamped = row.update_at

    engine = create_engine(f"sqlite:///{tmp_path / 'stamp.db'}")
    StampDateTime.__table__.create(engine)
    try:
        with Session(engine) as session:
            session.add(row)
            session.commit()
            stored = session.execute(select(StampDateTime.update_at)).scalar_one()
        assert stored == stamped
    finally:
        engine.dispose()


@pytest.mark.parametrize("model", [StampDateTime, StampDate, StampTime, StampText])
def test_stamp_of_other_tenant_is_refused_and_row_unchanged(model):
    tenancy(7, user="ann")
    row = model(tenant_id=8, create_by="bob", update_by="bob", update_at=None)
    before = state(row)
    with pytest.raises(PermissionException) as info:
        TenantManager.set_field_with_user_and_tenant(row)
    assert info.value.code == 403 and info.value.errors == "当前用户的租户与数据的租户信息不一致"
    assert state(row) == before


def test_stamp_plain_objects_by_attribute():
    tenancy(7, user="ann")
    bare = types.SimpleNamespace(name="x")
    TenantManager.set_field_with_user_and_tenant(bare)
    assert vars(bare) == {"name": "x"}

    # update_at without a table: the lookup error passes, earlier stamps stay
    row = types.SimpleNamespace(tenant_id=None, create_by=None, update_by=None, update_at=None)
    with pytest.raises(AttributeError):
        TenantManager.set_field_with_user_and_tenant(row)
    assert state(row) == (7, "ann", "ann", None)


class CtxStampTimeZone(SQLModel, table=True):
    __tablename__ = "ctx_stamp_time_zone"
    id: Optional[int] = Field(default=None, primary_key=True)
    update_at: Optional[dt.time] = Field(default=None, sa_type=sa.Time(timezone=True))


def test_stamp_update_at_of_a_time_with_a_zone_is_aware():
    # a timetz column takes no time without an offset
    tenancy(7)
    row = CtxStampTimeZone()
    TenantManager.set_field_with_user_and_tenant(row)
    assert type(row.update_at) is dt.time and row.update_at.utcoffset() == dt.datetime.now().astimezone().utcoffset()
