"""Account table of the "Auth" data source and the request/response models around it.

Passwords are stored only as bcrypt hashes, and bcrypt reads at most 72 bytes of a
password: a longer one is refused at the request (422) instead of being cut silently.
Account names hold no control character: a newline or a tab would be echoed into later
messages and log lines, and PostgreSQL can't store NUL at all.
"""

import re
from datetime import datetime
from typing import Optional

from pydantic import ConfigDict, field_validator
from sqlmodel import Field, SQLModel

from varnolt_core.portal_auth.registry import RegistryModel

# bcrypt's input limit, in UTF-8 bytes.
PASSWORD_MAX_BYTES = 72
USER_NAME_MAX_LENGTH = 64


# Unicode category Cc: the C0 controls, DEL and the C1 controls.
_CONTROL_CHARACTER = re.compile("[\x00-\x1f\x7f-\x9f]")


def has_control_character(value: str) -> bool:
    """Whether the text holds a control character (no account name does)."""
    return _CONTROL_CHARACTER.search(value) is not None


def check_password_bytes(value: str) -> str:
    """The password unchanged, or a ValueError naming bcrypt's 72-byte limit."""
    if len(value.encode("utf-8")) > PASSWORD_MAX_BYTES:
        raise ValueError(f"密码不能超过 {PASSWORD_MAX_BYTES} 字节 (UTF-8)，bcrypt 只接受 {PASSWORD_MAX_BYTES} 字节以内的密码")
    return value


def check_new_password(value: str) -> str:
    """A password an account is given (registration, password change): unchanged, or a
    ValueError when it is blank (empty or blanks only: an account nobody means to open
    with it, and clients trim it away) or longer than bcrypt reads."""
    if not value.strip():
        raise ValueError("密码不能为空白")
    return check_password_bytes(value)


class AuthUser(RegistryModel, table=True):
    """One account. ``user_name`` is unique; ``pass_word`` holds the bcrypt hash."""

    __tablename__ = "auth_user"

    user_id: Optional[int] = Field(default=None, primary_key=True)
    user_name: str = Field(max_length=USER_NAME_MAX_LENGTH, unique=True, index=True)
    pass_word: str = Field(max_length=255)
    is_active: Optional[bool] = Field(default=True)
    tenant_id: Optional[int] = Field(default=None)
    last_login: Optional[datetime] = Field(default=None)
    create_by: Optional[str] = Field(default=None, max_length=USER_NAME_MAX_LENGTH)
    create_at: Optional[datetime] = Field(default_factory=datetime.now)
    update_by: Optional[str] = Field(default=None, max_length=USER_NAME_MAX_LENGTH)
    update_at: Optional[datetime] = Field(default=None)


class AuthUserResponse(SQLModel):
    """The outward view of an account: everything but the password hash."""

    model_config = ConfigDict(from_attributes=True)

    user_id: Optional[int] = None
    user_name: str
    is_active: Optional[bool] = None
    tenant_id: Optional[int] = None
    last_login: Optional[datetime] = None
    create_at: Optional[datetime] = None


class AuthLogin(SQLModel):
    """Name and clear password of a login form (an over-long password simply fails)."""

    user_name: str
    pass_word: str


class AuthRegister(SQLModel):
    """Registration body: only a name and a password can be given.

    A blank name or a blank password would make an account that can never log in (the
    login form refuses an empty one), so neither is accepted here; nor is a name holding a
    control character.
    """

    user_name: str = Field(min_length=1, max_length=USER_NAME_MAX_LENGTH)
    pass_word: str = Field(min_length=1)

    @field_validator("user_name")
    @classmethod
    def _name_not_blank(cls, value: str) -> str:
        if not value.strip():
            raise ValueError("用户名不能为空白")
        if has_control_character(value):
            raise ValueError("用户名不能包含控制字符")
        return value

    @field_validator("pass_word")
    @classmethod
    def _password_usable(cls, value: str) -> str:
        return check_new_password(value)


class AuthPassword(SQLModel):
    """Password change body: the current password and the new one, in clear.

    An empty new password would lock the account out (the login form refuses it), and one
    of blanks only is hardly better: neither is accepted.
    """

    old_password: str
    new_password: str

    @field_validator("new_password")
    @classmethod
    def _password_usable(cls, value: str) -> str:
        return check_new_password(value)
