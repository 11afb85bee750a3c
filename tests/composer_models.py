"""Table models shared by the SelectComposer tests (table names prefixed cmp_)."""

import datetime as dt
from decimal import Decimal
from typing import List, Optional

from sqlalchemy import BigInteger, DateTime
from sqlmodel import Field, Relationship, SQLModel


class CmpUser(SQLModel, table=True):
    __tablename__ = "cmp_user"
    id: Optional[int] = Field(default=None, primary_key=True)
    user_name: str = ""
    age: Optional[int] = None
    active: Optional[bool] = None
    score: Optional[Decimal] = None
    born: Optional[dt.date] = None
    # an explicit naive DateTime column, whatever SQLModel would pick for datetime
    seen_at: Optional[dt.datetime] = Field(default=None, sa_type=DateTime)
    wake: Optional[dt.time] = None
    big: Optional[int] = Field(default=None, sa_type=BigInteger)
    memo: Optional[str] = None

    def greet(self) -> str:
        return "hello " + self.user_name


class CmpUserResponse(SQLModel):
    # The response model declares id as a big integer although the table does not, and
    # leaves out memo.
    id: Optional[int] = Field(default=None, sa_type=BigInteger)
    user_name: str = ""
    big: Optional[int] = None


class CmpTenantItem(SQLModel, table=True):
    __tablename__ = "cmp_tenant_item"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    tenant_id: Optional[int] = None


class CmpDept(SQLModel, table=True):
    __tablename__ = "cmp_dept"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    pid: Optional[int] = None
    members: List["CmpMember"] = Relationship(back_populates="dept")


class CmpMember(SQLModel, table=True):
    __tablename__ = "cmp_member"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    boss: Optional[int] = None
    dept_id: Optional[int] = Field(default=None, foreign_key="cmp_dept.id")
    dept: Optional[CmpDept] = Relationship(back_populates="members")


class CmpBigNode(SQLModel, table=True):
    __tablename__ = "cmp_big_node"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    pid: Optional[int] = None
    name: str = ""


class Book:
    pass


class BookResponse:
    pass


class Paper:
    pass


PaperResponse = None


class CmpMixedTree(SQLModel, table=True):
    """A big-integer id whose parent id is a plain integer column."""
    __tablename__ = "cmp_mixed_tree"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    pid: Optional[int] = None
    name: str = ""


class CmpBigTree(SQLModel, table=True):
    __tablename__ = "cmp_big_tree"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    pid: Optional[int] = Field(default=None, sa_type=BigInteger)
    name: str = ""
    seen_at: Optional[dt.datetime] = Field(default=None, sa_type=DateTime)
