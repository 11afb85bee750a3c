"""Policy rule table of the "Auth" data source (one row per Casbin rule)."""

from typing import Optional

from sqlmodel import Field

from varnolt_core.portal_auth.registry import RegistryModel


class AuthRule(RegistryModel, table=True):
    """One policy rule or role link: ``ptype`` and up to six values."""

    __tablename__ = "auth_rule"

    id: Optional[int] = Field(default=None, primary_key=True)
    ptype: Optional[str] = Field(default=None, max_length=255)
    v0: Optional[str] = Field(default=None, max_length=255)
    v1: Optional[str] = Field(default=None, max_length=255)
    v2: Optional[str] = Field(default=None, max_length=255)
    v3: Optional[str] = Field(default=None, max_length=255)
    v4: Optional[str] = Field(default=None, max_length=255)
    v5: Optional[str] = Field(default=None, max_length=255)

    def __str__(self):
        # The adapter loads the policy by parsing this text as one policy line.
        values = [self.ptype]
        for value in (self.v0, self.v1, self.v2, self.v3, self.v4, self.v5):
            if value is None:
                break
            values.append(value)
        return ", ".join(values)

    def __repr__(self):
        return f'<AuthRule {self.id}: "{self}">'
