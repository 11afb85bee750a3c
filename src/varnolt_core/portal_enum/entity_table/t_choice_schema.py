"""Enumeration table ``t_choice_schema``: one row per enumeration.

An enumeration is known by its ``schema_code`` (for example "gender"); its members are the
rows of ``t_choice_value`` with that code, and ``t_choice_field`` names the table fields
that take their values from it.
"""

from datetime import datetime
from typing import Optional

from sqlmodel import SQLModel

from varnolt_core.config.runtime_config import RuntimeConfig
from varnolt_core.portal_enum.registry import RegistryModel, get_schema_name
from varnolt_core.sqlmodel_ext.field import Field


class TChoiceSchemaBase(SQLModel):
    schema_code: str = Field(max_length=64, description="枚举编码")
    schema_name: str = Field(max_length=128, description="枚举名称")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")
    is_active: Optional[bool] = Field(default=True, description="是否启用")


class TChoiceSchema(TChoiceSchemaBase, RegistryModel, table=True):
    __tablename__ = "t_choice_schema"
    __table_args__ = {"schema": RuntimeConfig.get_sqlmodel_schema(get_schema_name()), "comment": "枚举定义"}

    schema_id: Optional[int] = Field(default=None, primary_key=True, description="主键")
    schema_code: str = Field(max_length=64, unique=True, index=True, description="枚举编码")
    create_by: Optional[str] = Field(default=None, max_length=64, description="创建人")
    update_by: Optional[str] = Field(default=None, max_length=64, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")


class TChoiceSchemaCreate(TChoiceSchemaBase):
    pass


class TChoiceSchemaUpdate(SQLModel):
    schema_code: Optional[str] = Field(default=None, max_length=64, description="枚举编码")
    schema_name: Optional[str] = Field(default=None, max_length=128, description="枚举名称")
    description: Optional[str] = Field(default=None, max_length=255, description="说明")
    is_active: Optional[bool] = Field(default=None, description="是否启用")


class TChoiceSchemaResponse(TChoiceSchemaBase):
    schema_id: int = Field(description="主键")
    create_by: Optional[str] = Field(default=None, description="创建人")
    update_by: Optional[str] = Field(default=None, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")
