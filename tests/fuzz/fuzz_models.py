"""Models the fuzz suite hands to the query and record operations (no table is created)."""

import datetime as dt
from typing import Optional

from sqlmodel import Field, SQLModel


class FuzzNode(SQLModel, table=True):
    __tablename__ = "fuzz_node"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    pid: Optional[int] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    update_by: Optional[str] = None
    update_at: Optional[dt.datetime] = None


class FuzzNodeResponse(SQLModel):
    id: Optional[int] = None
    name: str = ""
    pid: Optional[int] = None
