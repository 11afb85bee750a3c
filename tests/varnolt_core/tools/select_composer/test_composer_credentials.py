"""Credential columns in query composition: no list or tree node carries one, and a
condition, field entry, sort entry or tree key naming one gets the answer of a name the
model does not have."""

import gc
import weakref
from typing import List, Optional

import pytest
from pydantic import BaseModel
from sqlalchemy import Column, String
from sqlalchemy.orm import registry
from sqlmodel import Field, Relationship, SQLModel

from varnolt_core.schemas.query_request import QueryRequest, QuerySimpleCondition
from varnolt_core.tools.select_composer import SelectComposer, credential_fields

reg = registry()


class Base(SQLModel, registry=reg):
    pass


class Vault(Base, table=True):
    __tablename__ = "cred_vault"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    pid: Optional[int] = None
    pass_word: Optional[str] = None
    token_hash: Optional[str] = None
    # an innocent attribute name over a column named like a credential
    pw: Optional[str] = Field(default=None, sa_column=Column("password", String(20)))
    seeded_at: Optional[str] = None
    keys: List["VaultKey"] = Relationship()


class VaultKey(Base, table=True):
    __tablename__ = "cred_vault_key"
    id: Optional[int] = Field(default=None, primary_key=True)
    label: str = ""
    vault_id: Optional[int] = Field(default=None, foreign_key="cred_vault.id")
    api_key: Optional[str] = None
    otp_seed: Optional[str] = None
    secret: Optional[str] = None


class VaultResponse(SQLModel):
    """A response model that (wrongly) declares credential fields."""
    id: int
    name: str
    pass_word: Optional[str] = None
    token_value: Optional[str] = None


class Badge(Base, table=True):
    """`code` over a column named like a credential ..."""
    __tablename__ = "cred_badge"
    id: Optional[int] = Field(default=None, primary_key=True)
    code: Optional[str] = Field(default=None, sa_column=Column("secret", String(20)))


class Tag(Base, table=True):
    """... and `code` over a column of that name."""
    __tablename__ = "cred_tag"
    id: Optional[int] = Field(default=None, primary_key=True)
    code: Optional[str] = None


class Hinted(Base, table=True):
    """A hand-written model that reads the column user_password as `hint` ..."""
    __tablename__ = "cred_hinted"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    pid: Optional[int] = None
    hint: Optional[str] = Field(default=None, sa_column_kwargs={"name": "user_password"})
    notes: List["HintNote"] = Relationship()


class HintNote(Base, table=True):
    __tablename__ = "cred_hint_note"
    id: Optional[int] = Field(default=None, primary_key=True)
    hinted_id: Optional[int] = Field(default=None, foreign_key="cred_hinted.id")
    memo: Optional[str] = Field(default=None, sa_column_kwargs={"name": "recovery_code"})


class Unhinted(Base, table=True):
    """... and one whose `hint` is a column of that name."""
    __tablename__ = "cred_unhinted"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    pid: Optional[int] = None
    hint: Optional[str] = None


class HintResponse(SQLModel):
    """The response model of both: it declares `hint`."""
    id: int
    name: str
    pid: Optional[int] = None
    hint: Optional[str] = None


HIDDEN = ["pass_word", "token_hash", "pw"]
SERVED = ["id", "name", "pid", "seeded_at"]
CHILD_SERVED = ["id", "label", "vault_id"]


def vault(i=1, pid=None, keys=()):
    row = Vault(id=i, name=f"v{i}", pid=pid, pass_word="pw-hash", token_hash="t-hash", pw="clear-pw",
                seeded_at="2024")
    row.keys = list(keys)
    return row


def key(i, vault_id=1):
    return VaultKey(id=i, label=f"k{i}", vault_id=vault_id, api_key="ak-1", otp_seed="otp-1", secret="s-1")


class PlainResponse(BaseModel):
    name: str
    refresh_token: str


def test_credential_fields_names_them():
    assert credential_fields(Vault) == HIDDEN
    assert credential_fields(VaultKey) == ["api_key", "otp_seed", "secret"]
    assert credential_fields(VaultResponse) == ["pass_word", "token_value"]
    assert credential_fields(PlainResponse) == ["refresh_token"]
    assert credential_fields(object) == credential_fields(dict) == []


@pytest.mark.parametrize("response_class, keys", [(None, SERVED), (VaultResponse, ["id", "name"])])
def test_list_rows_leave_credentials_out(response_class, keys):
    out = SelectComposer.build_list(None, [vault()], Vault, response_class)
    assert list(out[0]) == keys
    assert "pw-hash" not in repr(out) and "clear-pw" not in repr(out)


def selected(fields):
    return SelectComposer.get_fields(QueryRequest(fields=fields), Vault)


def ordered(names):
    return SelectComposer.get_order_by(QueryRequest(orderby=[{"field": n, "order": "desc"} for n in names]), Vault)


@pytest.mark.parametrize("credential", HIDDEN)
def test_field_and_sort_entries_treat_credentials_as_absent(credential):
    assert [str(c) for c in selected(["id", credential])] == [str(c) for c in selected(["id", "nope"])]
    assert [str(c) for c in ordered([credential, "id"])] == [str(c) for c in ordered(["nope", "id"])]
    # the rows a projection brings back are shaped as for an absent name
    out = SelectComposer.build_list(["id", f"{credential} as c", "name"], [(1, "v1")], Vault)
    assert out == SelectComposer.build_list(["id", "nope as c", "name"], [(1, "v1")], Vault) == [
        {"id": 1, "name": "v1"}]


@pytest.mark.parametrize("credential", HIDDEN)
def test_condition_on_a_credential_is_an_unknown_field(credential):
    def refusal(field):
        with pytest.raises(ValueError) as caught:
            SelectComposer.get_where(QueryRequest(type="AND", conditions=[
                QuerySimpleCondition(field=field, op="LIKE", val="a")]), Vault)
        return str(caught.value)

    assert refusal(credential) == f"Vault中没有'{credential}'字段"
    assert refusal("nope") == "Vault中没有'nope'字段"


def tree(**settings):
    return QueryRequest(tree={"field_tag": "vault", "field_children": "keys", "children_tag": "key", **settings})


def build(rows, query, response_class=None):
    return SelectComposer.build_tree(rows, query=query, model_class=Vault, response_class=response_class)


def test_tree_nodes_and_children_leave_credentials_out():
    rows = [vault(1, keys=[key(10), key(11)]), vault(2, pid=1, keys=[key(12, 2)])]
    out = build(rows, tree(field_id="id", field_pid="pid"))
    assert list(out[0]) == ["tag", *SERVED, "children"]
    assert [list(child) for child in out[0]["children"]] == [["tag", *CHILD_SERVED]] * 2 + [
        ["tag", *SERVED, "children"]]
    assert [list(child) for child in out[0]["children"][2]["children"]] == [["tag", *CHILD_SERVED]]
    for text in ("pw-hash", "t-hash", "clear-pw", "ak-1", "otp-1", "s-1"):
        assert text not in repr(out)
    # with a response model that declares some, main nodes still leave them out
    out = build([vault(1, keys=[key(10)])], tree(), VaultResponse)
    assert list(out[0]) == ["tag", "id", "name", "children"]


@pytest.mark.parametrize("credential", ["api_key", "otp_seed", "secret"])
def test_children_fields_naming_a_credential_select_nothing(credential):
    def children(fields):
        return build([vault(1, keys=[key(10)])], tree(children_fields=fields))[0]["children"]

    assert children(["id", credential]) == children(["id", "nope"]) == [{"tag": "key", "id": 10}]
    assert children([credential]) == children(["nope"]) == [{"tag": "key"}]


@pytest.mark.parametrize("settings", [
    {"field_id": "{c}", "field_pid": "pid"},
    {"field_id": "id", "field_pid": "{c}"},
])
@pytest.mark.parametrize("credential", HIDDEN)
def test_tree_keys_naming_a_credential_fail_as_an_absent_key(settings, credential):
    def failure(name):
        query = QueryRequest(tree={"field_tag": "vault", **{k: v.format(c=name) for k, v in settings.items()}})
        with pytest.raises(ValueError) as caught:
            build([vault(1), vault(2, pid=1)], query)
        return str(caught.value)

    assert failure(credential) == failure("nope").replace("nope", credential) == f"Vault中没有'{credential}'字段"


@pytest.mark.parametrize("credential", ["api_key", "otp_seed"])
def test_child_tree_keys_naming_a_credential_fail_as_an_absent_key(credential):
    def failure(name):
        with pytest.raises(ValueError) as caught:
            build([vault(1, keys=[key(10), key(11)])], tree(children_id="id", children_pid=name))
        return str(caught.value)

    assert failure(credential) == failure("nope").replace("nope", credential) == f"VaultKey中没有'{credential}'字段"


def test_what_a_field_holds_is_judged_per_class():
    # the verdicts are remembered by class: a field of the same name in another class is
    # judged by that class's column
    for _ in range(2):
        for model, keys in [(Badge, ["id"]), (Tag, ["id", "code"])]:
            assert list(SelectComposer.build_list(None, [model(id=1, code="c")], model)[0]) == keys


def test_shaping_keeps_no_class_alive():
    def shape():
        class Passing(SQLModel):
            id: int
            api_key: Optional[str] = None

        assert SelectComposer.build_list(None, [vault()], Vault, Passing) == [{"id": 1}]
        return weakref.ref(Passing)

    gone = shape()
    gc.collect()
    assert gone() is None


def hinted(i, pid=None, notes=()):
    row = Hinted(id=i, name=f"h{i}", pid=pid, hint="clear-hint")
    row.notes = list(notes)
    return row


def test_a_response_field_read_from_a_credential_column_is_left_out():
    # judged by the table model whose rows the response model answers
    assert credential_fields(HintResponse) == credential_fields(HintResponse, Unhinted) == []
    assert credential_fields(HintResponse, Hinted) == ["hint"]
    for _ in range(2):  # the verdicts are remembered per pair of classes
        assert SelectComposer.build_list(None, [hinted(1)], Hinted, HintResponse) == [
            {"id": 1, "name": "h1", "pid": None}]
        assert SelectComposer.build_list(None, [Unhinted(id=1, name="u", hint="plain")], Unhinted, HintResponse) == [
            {"id": 1, "name": "u", "pid": None, "hint": "plain"}]
    # trees: hung by id and parent id in one pass, and through a relationship with children
    rows = [hinted(1, notes=[HintNote(id=5, hinted_id=1, memo="m-1")]), hinted(2, pid=1)]
    flat = SelectComposer.build_tree(rows, query=QueryRequest(tree={"field_tag": "h", "field_id": "id",
                                                                     "field_pid": "pid"}),
                                     model_class=Hinted, response_class=HintResponse)
    nested = SelectComposer.build_tree(rows, query=QueryRequest(tree={"field_tag": "h", "field_id": "id",
                                                                       "field_pid": "pid",
                                                                       "field_children": "notes",
                                                                       "children_tag": "note"}),
                                       model_class=Hinted, response_class=HintResponse)
    for out in (flat, nested):
        assert list(out[0]) == ["tag", "id", "name", "pid", "children"], out
        assert "clear-hint" not in repr(out) and "m-1" not in repr(out)
    assert [list(child) for child in nested[0]["children"]] == [["tag", "id", "hinted_id"],
                                                                 ["tag", "id", "name", "pid"]]
