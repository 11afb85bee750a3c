"""Enumeration table ``t_choice_field``: the table fields whose values come from an
enumeration (``schema_code`` of ``t_choice_schema``)."""

from datetime import datetime
from typing import Optional

from sqlalchemy import UniqueConstraint
from sqlmodel import SQLModel

from varnolt_core.config.runtime_config import RuntimeConfig
from varnolt_core.portal_enum.registry import RegistryModel, get_schema_name
from varnolt_core.sqlmodel_ext.field import Field


class TChoiceFieldBase(SQLModel):
    table_name: str = Field(max_length=64, description="表名")
    field_name: str = Field(max_length=64, description="字段名")
    schema_code: str = Field(max_length=64, description="枚举编码")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")


class TChoiceField(TChoiceFieldBase, RegistryModel, table=True):
    __tablename__ = "t_choice_field"
    __table_args__ = (
        UniqueConstraint("table_name", "field_name", name="uq_t_choice_field_table_field"),
        {"schema": RuntimeConfig.get_sqlmodel_schema(get_schema_name()), "comment": "枚举字段"},
    )

    field_id: Optional[int] = Field(default=None, primary_key=True, description="主键")
    schema_code: str = Field(max_length=64, index=True, description="枚举编码")
    create_by: Optional[str] = Field(default=None, max_length=64, description="创建人")
    update_by: Optional[str] = Field(default=None, max_length=64, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")


class TChoiceFieldCreate(TChoiceFieldBase):
    pass


class TChoiceFieldUpdate(SQLModel):
    table_name: Optional[str] = Field(default=None, max_length=64, description="表名")
    field_name: Optional[str] = Field(default=None, max_length=64, description="字段名")
    schema_code: Optional[str] = Field(default=None, max_length=64, description="枚举编码")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")


class TChoiceFieldResponse(TChoiceFieldBase):
    field_id: int = Field(description="主键")
    create_by: Optional[str] = Field(default=None, description="创建人")
    update_by: Optional[str] = Field(default=None, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")
