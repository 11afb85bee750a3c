"""Databases and table models of the record service tests.

Every test gets its own tables: the models are declared per test on a fresh SQLModel
registry with table names carrying a unique suffix, created before the test and dropped
after it. The same models run on SQLite (a file in the test's temporary folder),
PostgreSQL (asyncpg) and MariaDB (aiomysql).
"""

from datetime import datetime
from types import SimpleNamespace
from typing import List, Optional

from sqlalchemy import BigInteger
from sqlalchemy.orm import registry
from sqlmodel import Field, Relationship, SQLModel

POSTGRES_URL = "postgresql+asyncpg://postgres@127.0.0.1:5432/test"
MARIADB_URL = "mysql+aiomysql://root@127.0.0.1:3306/test"
BACKENDS = ["sqlite", "postgresql", "mariadb"]


def database_url(backend: str, folder) -> str:
    if backend == "sqlite":
        return f"sqlite+aiosqlite:///{folder / 'records.db'}"
    return {"postgresql": POSTGRES_URL, "mariadb": MARIADB_URL}[backend]


def act_as(tenant_id) -> None:
    """Acts as the user "alice" of the tenant ``tenant_id``; None: without tenancy."""
    # imported here: the package loads its configuration on import, which a test module
    # importing only the models has no need of
    from varnolt_core.tools.tenant_guard import TenantManager

    TenantManager.set_from_token(user_name="alice", tenant_id=tenant_id, tenant_enabled=tenant_id is not None)


def declare_models(suffix: str) -> SimpleNamespace:
    """The tables of one test: a tenant-aware book table, a plain note table, and a
    category tree whose items are a tenant-aware child table."""
    reg = registry()

    class Base(SQLModel, registry=reg):
        pass

    class Book(Base, table=True):
        __tablename__ = f"rk_book_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        title: str = Field(max_length=100)
        pages: int = Field(default=0)
        tenant_id: Optional[int] = Field(default=None)
        create_by: Optional[str] = Field(default=None, max_length=50)
        update_by: Optional[str] = Field(default=None, max_length=50)
        update_at: Optional[datetime] = Field(default=None)

    class BookCreate(SQLModel):
        title: str
        pages: int = 0

    class BookUpdate(SQLModel):
        title: Optional[str] = None
        pages: Optional[int] = None

    class BookResponse(SQLModel):
        id: int
        title: str

    class Note(Base, table=True):
        __tablename__ = f"rk_note_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        text: str = Field(max_length=100)
        code: Optional[int] = Field(default=None, sa_type=BigInteger)
        seen_at: Optional[datetime] = Field(default=None)

    class Item(Base, table=True):
        __tablename__ = f"rk_item_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = Field(max_length=50)
        tenant_id: Optional[int] = Field(default=None)
        category_id: int = Field(foreign_key=f"rk_category_{suffix}.id")

    class Category(Base, table=True):
        __tablename__ = f"rk_category_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = Field(max_length=50)
        pid: Optional[int] = Field(default=None)
        tenant_id: Optional[int] = Field(default=None)
        items: List[Item] = Relationship()

    return SimpleNamespace(metadata=Base.metadata, Book=Book, BookCreate=BookCreate, BookUpdate=BookUpdate,
                           BookResponse=BookResponse, Note=Note, Item=Item, Category=Category)
