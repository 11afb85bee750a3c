"""Enumeration table ``t_choice_value``: the members of the enumerations.

A member is what a ``LabelEnum`` member is: the ``value`` a record stores (as text; the
enumerations match a stored text against the text form of their values) and the ``label``
users read, ordered by ``sort_order`` within its enumeration (``schema_code``).
"""

from datetime import datetime
from typing import Optional

from sqlalchemy import UniqueConstraint
from sqlmodel import SQLModel

from varnolt_core.config.runtime_config import RuntimeConfig
from varnolt_core.portal_enum.registry import RegistryModel, get_schema_name
from varnolt_core.sqlmodel_ext.field import Field


class TChoiceValueBase(SQLModel):
    schema_code: str = Field(max_length=64, description="枚举编码")
    value: str = Field(max_length=64, description="存储值")
    label: str = Field(max_length=128, description="显示名称")
    sort_order: int = Field(default=0, description="排序")
    is_active: Optional[bool] = Field(default=True, description="是否启用")


class TChoiceValue(TChoiceValueBase, RegistryModel, table=True):
    __tablename__ = "t_choice_value"
    __table_args__ = (
        UniqueConstraint("schema_code", "value", name="uq_t_choice_value_schema_value"),
        {"schema": RuntimeConfig.get_sqlmodel_schema(get_schema_name()), "comment": "枚举值"},
    )

    value_id: Optional[int] = Field(default=None, primary_key=True, description="主键")
    schema_code: str = Field(max_length=64, index=True, description="枚举编码")
    create_by: Optional[str] = Field(default=None, max_length=64, description="创建人")
    update_by: Optional[str] = Field(default=None, max_length=64, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")


class TChoiceValueCreate(TChoiceValueBase):
    pass


class TChoiceValueUpdate(SQLModel):
    schema_code: Optional[str] = Field(default=None, max_length=64, description="枚举编码")
    value: Optional[str] = Field(default=None, max_length=64, description="存储值")
    label: Optional[str] = Field(default=None, max_length=128, description="显示名称")
    sort_order: Optional[int] = Field(default=None, description="排序")
    is_active: Optional[bool] = Field(default=None, description="是否启用")


class TChoiceValueResponse(TChoiceValueBase):
    value_id: int = Field(description="主键")
    create_by: Optional[str] = Field(default=None, description="创建人")
    update_by: Optional[str] = Field(default=None, description="更新人")
    update_at: Optional[datetime] = Field(default=None, description="更新时间")
