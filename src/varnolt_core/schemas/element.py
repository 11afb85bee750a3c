"""Shared response elements."""
from __future__ import annotations

from typing import Any, List

from pydantic import BaseModel, Field


class Paging(BaseModel):
    """One page of a query result and the number of all matching rows."""

    page: int = Field(description="页码")
    size: int = Field(description="每页条数")
    total: int = Field(default=0, description="总条数")
    rows: List[Any] = Field(default_factory=list, description="本页数据")

    def set_total(self, total: int) -> None:
        self.total = total
