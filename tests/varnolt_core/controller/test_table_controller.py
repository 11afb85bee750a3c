"""AuthController.create and RouterConfig: the router they build, before any request."""
import inspect
from types import SimpleNamespace
from typing import Optional

import pytest
from pydantic import BaseModel, ValidationError
from sqlmodel import Field, SQLModel

from varnolt_core.auth.secure_router import SecureRouter
from varnolt_core.controller.router_config import RouterConfig
from varnolt_core.controller.table_controller import AuthController, _served
from varnolt_core.services.identity_service import IdentityService
from varnolt_core.utils.response_utils import ResponseUtil


class Thing(SQLModel, table=True):
    __tablename__ = "ctl_unit_thing"
    id: int = Field(default=None, primary_key=True)
    name: str


class ThingIn(SQLModel):
    name: str


ALL = ["create", "read", "update", "delete", "query"]


def make(**kwargs):
    arguments = dict(db_config_name="Main", table_name="ctl_unit_thing", model_class=Thing, create_schema=ThingIn,
                     update_schema=ThingIn, response_schema=Thing)
    arguments.update(kwargs)
    return AuthController.create(**arguments)


def test_router_config():
    assert RouterConfig().enabled is True
    assert RouterConfig(enabled=False).enabled is False
    with pytest.raises(Exception):
        RouterConfig().enabled = False  # one switch, one meaning
    with pytest.raises(TypeError):
        RouterConfig(False)  # the switch is given by keyword only


def test_every_route_is_guarded_by_its_own_permission():
    router = make(tags=["things"], prefix="/things", default_role="ctl_unit_role")
    assert isinstance(router, SecureRouter)
    assert (router.prefix, router.tags, router.db_config) == ("/things", ["things"], "Main")
    assert [(r.path, sorted(r.methods)) for r in router.routes] == [
        ("/things/create", ["POST"]), ("/things/read/{primary_id}", ["GET"]),
        ("/things/update/{primary_id}", ["PUT"]), ("/things/delete/{primary_id}", ["DELETE"]),
        ("/things/query", ["POST"])]
    for route in router.routes:
        assert [d.dependency for d in route.dependencies] == [IdentityService.get_current_user,
                                                              router._permission_checker]
        assert inspect.iscoroutinefunction(route.endpoint)
    assert [(r.data_obj, r.data_act) for r in router.data_rules] == [("ctl_unit_thing", a) for a in ALL]
    assert SecureRouter.permission_rules["ctl_unit_role"] == {"ctl_unit_thing": ALL}


@pytest.mark.parametrize("schema_name, obj", [("ctl_sales", "ctl_sales.ctl_unit_thing"), (None, "ctl_unit_thing"),
                                              ("", "ctl_unit_thing")])
def test_the_permission_object_names_the_schema(schema_name, obj):
    router = make(schema_name=schema_name, prefix=f"/schema_{schema_name}", default_role="ctl_schema_role")
    assert {r.data_obj for r in router.data_rules} == {obj}
    assert SecureRouter.permission_rules["ctl_schema_role"][obj] == ALL
    assert router.schema_name == schema_name


def test_defaults():
    router = make()
    assert (router.prefix, router.tags, router.default_role, router.schema_name) == (
        "/v1/ctl_unit_thing", ["ctl_unit_thing"], "default", None)


@pytest.mark.parametrize("off", ALL)
def test_a_switched_off_route_is_not_declared(off):
    router = make(prefix=f"/off_{off}", **{f"{off}_router": RouterConfig(enabled=False)})
    assert [r.data_act for r in router.data_rules] == [a for a in ALL if a != off]
    assert all(f"/{off}" not in r.path for r in router.routes)
    assert len(make(prefix=f"/on_{off}", **{f"{off}_router": RouterConfig()}).routes) == 5


@pytest.mark.parametrize("kwargs", [{"create_router": False}, {"query_router": {"enabled": False}},
                                    {"table_name": ""}, {"table_name": None}])
def test_bad_arguments(kwargs):
    with pytest.raises(TypeError):
        make(**kwargs)


def test_keywords_are_documented():
    parameters = inspect.signature(AuthController.create).parameters
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in parameters.values())
    doc = AuthController.create.__doc__
    for name in parameters:
        assert f"``{name}``" in doc, name


class Keyed(SQLModel):
    """A response model that declares credential fields among plain ones."""
    id: int
    name: str
    pass_word: str
    token_hash: Optional[str] = Field(default=None, max_length=80)


def test_answers_leave_the_credential_fields_of_a_response_model_out():
    served = _served(Keyed)
    assert served.__name__ == "Keyed" and issubclass(served, Keyed)
    row = SimpleNamespace(id=1, name="n", pass_word="pw-hash", token_hash="t-hash")
    answer = served.model_validate(row, from_attributes=True)  # read from the row like any field
    assert (answer.pass_word, answer.token_hash) == ("pw-hash", "t-hash")
    assert answer.model_dump(mode="json", by_alias=True) == {"id": 1, "name": "n"}
    assert b"hash" not in ResponseUtil.success(data=answer).body
    # the declaration is kept: a row without the field is still refused
    with pytest.raises(ValidationError):
        served.model_validate({"id": 1, "name": "n"})
    # any pydantic model; one without credential fields, or anything else, is taken as it is
    class Plain(BaseModel):
        name: str
        api_key: str

    assert _served(Plain)(name="n", api_key="k").model_dump() == {"name": "n"}
    assert _served(ThingIn) is ThingIn and _served(Thing) is Thing and _served(None) is None


class Hinted(SQLModel, table=True):
    """Reads the column user_password as `hint` ..."""
    __tablename__ = "ctl_unit_hinted"
    id: int = Field(default=None, primary_key=True)
    name: str
    hint: Optional[str] = Field(default=None, sa_column_kwargs={"name": "user_password"})


class Unhinted(SQLModel, table=True):
    """... where this one has a column named hint."""
    __tablename__ = "ctl_unit_unhinted"
    id: int = Field(default=None, primary_key=True)
    name: str
    hint: Optional[str] = None


class HintResponse(SQLModel):
    id: int
    name: str
    pid: Optional[int] = None
    hint: Optional[str] = None


def test_answers_leave_out_a_field_whose_column_holds_a_credential():
    served = _served(HintResponse, Hinted)
    row = SimpleNamespace(id=1, name="n", pid=None, hint="clear-hint")
    assert served.model_validate(row, from_attributes=True).model_dump(mode="json") == {
        "id": 1, "name": "n", "pid": None}
    # a column of that name that is no credential is answered
    assert _served(HintResponse, Unhinted) is HintResponse and _served(HintResponse) is HintResponse
