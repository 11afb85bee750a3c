"""Table ``nb_note``: short notes, one tenant each."""

from datetime import datetime
from typing import Optional

from sqlmodel import SQLModel

from notebook import RegistryModel, get_schema_name
from varnolt_core.config.runtime_config import RuntimeConfig
from varnolt_core.sqlmodel_ext.field import Field


class NbNoteBase(SQLModel):
    title: str = Field(max_length=128, description="标题")
    content: Optional[str] = Field(default=None, max_length=2000, description="内容")


class NbNote(NbNoteBase, RegistryModel, table=True):
    __tablename__ = "nb_note"
    __table_args__ = {"schema": RuntimeConfig.get_sqlmodel_schema(get_schema_name()), "comment": "笔记"}

    note_id: Optional[int] = Field(default=None, primary_key=True, description="主键")
    tenant_id: Optional[int] = Field(default=None, index=True, description="租户")
    create_by: Optional[str] = Field(default=None, max_length=64, description="创建人")
    create_at: Optional[datetime] = Field(default_factory=datetime.now, description="创建时间")
    update_by: Optional[str] = Field(default=None, max_length=64, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")


class NbNoteCreate(NbNoteBase):
    pass


class NbNoteUpdate(SQLModel):
    title: Optional[str] = Field(default=None, max_length=128, description="标题")
    content: Optional[str] = Field(default=None, max_length=2000, description="内容")


class NbNoteResponse(NbNoteBase):
    note_id: int = Field(description="主键")
    tenant_id: Optional[int] = Field(default=None, description="租户")
    create_by: Optional[str] = Field(default=None, description="创建人")
    create_at: Optional[datetime] = Field(default=None, description="创建时间")
