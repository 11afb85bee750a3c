"""IdentityService in this process (shared test configuration): the class, passwords,
tokens, and the error handling of the current-user and login operations."""

import asyncio
import inspect
import logging as std_logging
import threading
from datetime import datetime, timedelta
from types import SimpleNamespace

import bcrypt
import jwt
import pytest
from fastapi.params import Depends as DependsMarker
from fastapi.params import Security as SecurityMarker
from fastapi.security import OAuth2PasswordBearer

from varnolt_core.app.request_context import UserInfo, get_current_user_info, set_current_user_info
from varnolt_core.config.host_config import HostConfig
from varnolt_core.exception.error_types import AuthException, LoginException
from varnolt_core.portal_auth.entity_table.auth_user import AuthLogin, AuthUserResponse
from varnolt_core.services import identity_service
from varnolt_core.services.identity_service import IdentityService
from varnolt_core.services.session_service import SessionService

SECRET = "test-placeholder-secret-key-0123456789abcdef"  # tests/config/secrets/dev.yaml
EXPIRED = "用户token已失效，请重新登录"
INVALID = "用户token不合法"


@pytest.fixture
def records():
    """Records of the "Ambervale" logger during the test."""
    from varnolt_core.logger.logging_ import logging

    logging.debug("capture")  # the facade sets itself up on first use

    class Keep(std_logging.Handler):
        def __init__(self):
            super().__init__()
            self.records = []

        def emit(self, record):
            self.records.append(record)

    handler = Keep()
    logger = std_logging.getLogger("Ambervale")
    logger.addHandler(handler)
    yield handler.records
    logger.removeHandler(handler)


def utc_seconds(moment):
    return int((moment - datetime(1970, 1, 1)).total_seconds())


# ---- the class ---------------------------------------------------------------------------

def test_class_attributes_and_operations():
    names = [name for name in vars(IdentityService) if not name.startswith("__")]
    assert names == ["TOKEN_SECRET_KEY", "TOKEN_ALGORITHM", "TOKEN_EXPIRE_MINUTES", "oauth2_scheme",
                     "verify_password", "hash_password", "token_encode", "token_decode", "get_permission",
                     "get_current_user", "logout", "refresh", "login", "modify_password"]
    assert IdentityService.TOKEN_SECRET_KEY == SECRET == HostConfig.auth.token_jwt_secret_key
    assert IdentityService.TOKEN_ALGORITHM == "HS256"
    assert IdentityService.TOKEN_EXPIRE_MINUTES == 30
    scheme = IdentityService.oauth2_scheme
    assert type(scheme) is OAuth2PasswordBearer
    assert scheme.model.flows.password.tokenUrl == "/auth/token"
    assert IdentityService.__bases__ == (object,)
    assert IdentityService.__doc__.startswith("认证服务类，处理用户认证、密码验证、JWT令牌管理等操作。")
    assert "Attributes:" in IdentityService.__doc__
    for name in ("verify_password", "hash_password", "token_encode", "token_decode", "get_permission",
                 "get_current_user", "logout", "refresh", "login", "modify_password"):
        assert isinstance(inspect.getattr_static(IdentityService, name), classmethod), name
    docs = {name: getattr(IdentityService, name).__doc__ for name in
            ("verify_password", "hash_password", "token_encode", "token_decode", "get_permission")}
    assert docs == {"verify_password": "验证明文密码与哈希密码是否匹配。", "hash_password": "对明文密码进行哈希处理。",
                    "token_encode": "编码数据生成JWT令牌。", "token_decode": "解码JWT令牌获取原始数据。",
                    "get_permission": "获取权限服务实例。"}


def test_signatures_fastapi_reads():
    sig = inspect.signature(IdentityService.get_current_user)
    token, db = sig.parameters.values()
    assert (token.name, db.name) == ("token", "db")
    assert isinstance(token.default, SecurityMarker) and token.default.dependency is IdentityService.oauth2_scheme
    assert isinstance(db.default, DependsMarker)
    assert db.default.dependency == SessionService.get_auth_async_session
    assert inspect.iscoroutinefunction(IdentityService.get_current_user)
    assert IdentityService.get_current_user == IdentityService.get_current_user  # one cache key per request
    for name in ("logout", "refresh", "login", "modify_password"):
        assert inspect.iscoroutinefunction(getattr(IdentityService, name)), name
    for name in ("verify_password", "hash_password", "token_encode", "token_decode", "get_permission"):
        assert not inspect.iscoroutinefunction(getattr(IdentityService, name)), name
    shapes = {name: str(inspect.signature(getattr(IdentityService, name)).replace(return_annotation=inspect.Signature.empty))
              for name in ("verify_password", "hash_password", "token_encode", "token_decode", "get_permission",
                           "logout", "refresh")}
    assert shapes["verify_password"] == "(plain_password: str, hashed_password: str)"
    assert shapes["hash_password"] == "(password: str)"
    assert shapes["token_encode"].startswith("(data: dict, expires_delta: ")
    assert shapes["get_permission"] == shapes["logout"] == shapes["refresh"] == "()"
    login = inspect.signature(IdentityService.login).parameters
    assert [(p.name, p.kind) for p in login.values()] == [("db", inspect.Parameter.KEYWORD_ONLY),
                                                         ("auth_login", inspect.Parameter.KEYWORD_ONLY)]
    modify = inspect.signature(IdentityService.modify_password).parameters
    assert [p.kind for p in modify.values()] == [inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                                 inspect.Parameter.KEYWORD_ONLY, inspect.Parameter.KEYWORD_ONLY]


async def test_logout_and_refresh_do_nothing():
    token = IdentityService.token_encode({"sub": "ann"})
    assert await IdentityService.logout() is None
    assert await IdentityService.refresh() is None
    assert IdentityService.token_decode(token)["sub"] == "ann"


# ---- passwords ---------------------------------------------------------------------------

@pytest.mark.parametrize("password", ["secret", "", "密码 with spaces", "a" * 72])
def test_hash_and_verify(password, records):
    hashed = IdentityService.hash_password(password)
    again = IdentityService.hash_password(password)
    assert hashed != again and len(hashed) == 60 and hashed.startswith("$2b$12$")
    assert IdentityService.verify_password(password, hashed) is True
    assert IdentityService.verify_password(password, again) is True
    wrong = password[:-1] + ("b" if password[-1:] != "b" else "c") if password else "x"
    assert IdentityService.verify_password(wrong, hashed) is False
    assert records == []


def test_password_over_72_bytes_is_never_cut(records):
    with pytest.raises(ValueError, match="72 bytes"):
        IdentityService.hash_password("a" * 73)
    hashed = bcrypt.hashpw(b"a" * 72, bcrypt.gensalt(rounds=4)).decode()
    # bcrypt of old would have compared only the first 72 bytes and said yes
    assert IdentityService.verify_password("a" * 73, hashed) is False
    assert [r.levelno for r in records] == [std_logging.WARNING]
    assert "密码验证参数错误: " in records[0].getMessage() and "72" in records[0].getMessage()


def test_verify_refuses_a_plain_text_hash_with_a_warning(records):
    assert IdentityService.verify_password("pw", "plain") is False
    assert [(r.levelno, r.exc_info) for r in records] == [(std_logging.WARNING, None)]
    assert "密码验证参数错误: Invalid salt" in records[0].getMessage()


def test_verify_reports_other_errors_with_traceback(monkeypatch, records):
    class Failing:
        @staticmethod
        def checkpw(plain, hashed):
            raise RuntimeError("backend down")

    monkeypatch.setattr(identity_service, "bcrypt", Failing)
    assert IdentityService.verify_password("pw", "hash") is False
    assert [r.levelno for r in records] == [std_logging.ERROR]
    assert "密码验证系统错误: backend down" in records[0].getMessage()
    assert records[0].exc_info[0] is RuntimeError
    assert "backend down" in std_logging.Formatter().formatException(records[0].exc_info)


def test_verify_lets_interruptions_through(monkeypatch):
    class Interrupted:
        @staticmethod
        def checkpw(plain, hashed):
            raise KeyboardInterrupt

    monkeypatch.setattr(identity_service, "bcrypt", Interrupted)
    with pytest.raises(KeyboardInterrupt):
        IdentityService.verify_password("pw", "hash")


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize("call", [
    lambda: IdentityService.verify_password(None, "h"),
    lambda: IdentityService.verify_password("p", b"h"),
    lambda: IdentityService.verify_password(Text("p"), "h"),
    lambda: IdentityService.hash_password(None),
    lambda: IdentityService.hash_password(b"pw"),
    lambda: IdentityService.token_encode(None),
    lambda: IdentityService.token_encode([("sub", "x")]),
    lambda: IdentityService.token_encode(Mapping(sub="x")),
    lambda: IdentityService.hash_password("a", "b"),
    lambda: IdentityService.token_decode(),
    lambda: IdentityService.token_encode({}, expires=None),
])
def test_argument_rules(call, records):
    with pytest.raises(TypeError):
        call()
    assert records == []


def test_unencodable_text_fails_hash_and_verify(records):
    with pytest.raises(UnicodeEncodeError):
        IdentityService.hash_password("\ud800")
    assert IdentityService.verify_password("\ud800", IdentityService.hash_password("x")) is False
    assert "密码验证参数错误: " in records[0].getMessage()


# ---- tokens ------------------------------------------------------------------------------

def test_round_trip_and_expiry_claim():
    data = {"sub": "ann", "tenant": True, "tenant_id": 3}
    before = utc_seconds(datetime.utcnow())
    token = IdentityService.token_encode(data)
    after = utc_seconds(datetime.utcnow())
    assert data == {"sub": "ann", "tenant": True, "tenant_id": 3}  # the caller's dict is untouched
    header = jwt.get_unverified_header(token)
    assert header == {"alg": "HS256", "typ": "JWT"}
    claims = IdentityService.token_decode(token)
    assert list(claims) == ["sub", "tenant", "tenant_id", "exp"]
    assert before + 30 * 60 <= claims["exp"] <= after + 30 * 60
    assert claims == jwt.decode(token, SECRET, algorithms=["HS256"])


@pytest.mark.parametrize("delta, minutes", [(None, 30), (timedelta(0), 30), (timedelta(minutes=5), 5)])
def test_lifetime(delta, minutes):
    now = utc_seconds(datetime.utcnow())
    claims = IdentityService.token_decode(IdentityService.token_encode({"sub": "a"}, delta))
    assert now + minutes * 60 - 1 <= claims["exp"] <= now + minutes * 60 + 2


def test_exp_given_in_data_is_replaced_in_place():
    claims = IdentityService.token_decode(IdentityService.token_encode({"exp": 1, "sub": "a"}))
    assert list(claims) == ["exp", "sub"] and claims["exp"] > utc_seconds(datetime.utcnow())


def other_algorithm(name):
    key = None if name == "none" else SECRET
    return jwt.encode({"sub": "ann"}, key, algorithm=name)


def tampered():
    token = IdentityService.token_encode({"sub": "ann"})
    head, body, signature = token.split(".")
    return ".".join([head, body, ("A" if signature[0] != "A" else "B") + signature[1:]])


def list_claims():
    return jwt.api_jws.encode(b"[1, 2]", SECRET, algorithm="HS256")


@pytest.mark.parametrize("make", [
    lambda: IdentityService.token_encode({"sub": "ann"}, timedelta(seconds=-1)),
    lambda: IdentityService.token_encode({"sub": "ann"}, timedelta(minutes=-10)),
    tampered,
    lambda: jwt.encode({"sub": "ann"}, "another-key-0123456789abcdef0123", algorithm="HS256"),
    lambda: other_algorithm("none"),
    lambda: other_algorithm("HS512"),
    lambda: IdentityService.token_encode({"sub": "ann"})[:-5],
    lambda: "not-a-token",
    lambda: "",
    lambda: 5,
    lambda: None,
    list_claims,
    lambda: IdentityService.token_encode({"sub": 5}),  # PyJWT refuses a "sub" that is not text
], ids=["expired", "long-expired", "tampered", "other-key", "alg-none", "hs512", "truncated", "malformed",
        "empty", "integer", "none", "claims-not-object", "numeric-sub"])
def test_refused_tokens(make):
    token = make()
    with pytest.raises(AuthException) as info:
        IdentityService.token_decode(token)
    error = info.value
    assert (error.code, error.name, error.message, error.errors) == (401, "AuthError", EXPIRED, None)
    assert error.__cause__ is None and isinstance(error.__context__, Exception)
    assert not isinstance(error.__context__, AuthException)


def test_token_without_exp_is_accepted():
    assert IdentityService.token_decode(jwt.encode({"sub": "ann"}, SECRET, algorithm="HS256")) == {"sub": "ann"}


def test_class_attributes_are_read_at_call_time(monkeypatch):
    class Other(IdentityService):
        TOKEN_SECRET_KEY = "subclass-signing-key-0123456789abcdef"

    token = Other.token_encode({"sub": "ann"})
    assert Other.token_decode(token)["sub"] == "ann"
    with pytest.raises(AuthException):
        IdentityService.token_decode(token)

    monkeypatch.setattr(IdentityService, "TOKEN_EXPIRE_MINUTES", 1)
    now = utc_seconds(datetime.utcnow())
    assert IdentityService.token_decode(IdentityService.token_encode({"sub": "a"}))["exp"] <= now + 62
    monkeypatch.setattr(IdentityService, "TOKEN_ALGORITHM", "HS512")
    assert jwt.get_unverified_header(IdentityService.token_encode({"sub": "a"}))["alg"] == "HS512"


def test_unserialisable_claims_propagate():
    with pytest.raises(TypeError):
        IdentityService.token_encode({"sub": object()})


# ---- current user and login: refusals before and around the account lookup ---------------

class FakeSession:
    """Stands in for a session where the test is about what happens around it."""

    bind = SimpleNamespace(dialect=SimpleNamespace(name="postgresql"))


class NoDatabase:
    """A session that must not be used."""

    def __getattr__(self, name):
        raise AssertionError(f"the session was used: {name}")


def with_claims(claims):
    class Decoded(IdentityService):
        @classmethod
        def token_decode(cls, token):
            return dict(claims)

    return Decoded


@pytest.mark.parametrize("claims", [{}, {"sub": None}, {"tenant_id": 1}])
async def test_missing_or_null_sub_is_refused_before_the_context(claims):
    set_current_user_info(UserInfo(user_name="before"))
    with pytest.raises(AuthException) as info:
        await with_claims(claims).get_current_user("t", NoDatabase())
    assert (info.value.message, info.value.errors) == (INVALID, None)
    assert get_current_user_info().user_name == "before"


# A token that can't be tied to one account (issued before tokens named the account's id and
# creation time): refused like an unknown account, before the context or the database.
@pytest.mark.parametrize("claims", [
    {"sub": "ann"},
    {"sub": "ann", "tenant_id": 1, "user_id": 1},
    {"sub": "ann", "created": 0},
    {"sub": "ann", "user_id": None, "created": 0},
])
async def test_a_token_without_the_account_claims_is_refused_before_the_context(claims):
    set_current_user_info(UserInfo(user_name="before"))
    with pytest.raises(AuthException) as info:
        await with_claims(claims).get_current_user("t", NoDatabase())
    assert (info.value.message, info.value.errors) == (INVALID, None)
    assert get_current_user_info().user_name == "before"


async def test_claim_rejected_by_the_context_is_logged_not_answered(records):
    with pytest.raises(AuthException) as info:
        await with_claims({"sub": "ann", "tenant_id": "7", "user_id": 1, "created": 0}).get_current_user(
            "t", NoDatabase())
    assert (info.value.message, info.value.errors) == (INVALID, None)
    assert isinstance(info.value.__context__, TypeError)
    (record,) = [r for r in records if "用户token校验失败" in r.getMessage()]
    assert record.levelname == "DEBUG"
    assert record.getMessage().startswith("用户token校验失败: TypeError: ") and "tenant_id" in record.getMessage()


async def test_expired_token_passes_unchanged_through_current_user():
    token = IdentityService.token_encode({"sub": "ann"}, timedelta(seconds=-1))
    with pytest.raises(AuthException) as info:
        await IdentityService.get_current_user(token, NoDatabase())
    assert (info.value.message, info.value.errors) == (EXPIRED, None)


async def test_current_user_lets_cancellation_through():
    class Stalling(FakeSession):
        async def exec(self, statement):
            await asyncio.sleep(30)

    task = asyncio.ensure_future(IdentityService.get_current_user(
        IdentityService.token_encode({"sub": "ann", "user_id": 1, "created": 0}), db=Stalling()))
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def test_login_wraps_other_errors_and_keeps_its_own(records):
    class Broken(FakeSession):
        async def exec(self, statement):
            raise AuthException(message="inner password=hunter2", errors="detail")

    with pytest.raises(LoginException) as info:
        await IdentityService.login(db=Broken(), auth_login=AuthLogin(user_name="ann", pass_word="x"))
    assert (info.value.message, info.value.errors) == ("登录失败", None)
    assert isinstance(info.value.__context__, AuthException)
    # the reason goes to the DEBUG log, its credentials masked
    (record,) = [r for r in records if r.getMessage().startswith("登录失败: ")]
    assert (record.levelname, record.getMessage()) == ("DEBUG", "登录失败: AuthException: inner password=***")

    class Empty(FakeSession):
        async def exec(self, statement):
            class Result:
                def first(self):
                    return None
            return Result()

    with pytest.raises(LoginException) as info:
        await IdentityService.login(db=Empty(), auth_login=AuthLogin(user_name="zoe", pass_word="x"))
    assert (info.value.message, info.value.errors, info.value.__context__) == (
        "登录失败，错误的用户名或密码。", None, None)
    with pytest.raises(TypeError):
        await IdentityService.login(Empty(), AuthLogin(user_name="zoe", pass_word="x"))


async def test_login_checks_the_password_on_a_worker_thread(monkeypatch):
    threads = []

    class Watching(IdentityService):
        @classmethod
        def verify_password(cls, plain_password, hashed_password):
            threads.append(threading.current_thread())
            return False

    class Row:
        user_name, pass_word, is_active = "ann", "hash", True

    class Found(FakeSession):
        async def exec(self, statement):
            class Result:
                def first(self):
                    return Row()
            return Result()

    with pytest.raises(LoginException):
        await Watching.login(db=Found(), auth_login=AuthLogin(user_name="ann", pass_word="x"))
    assert len(threads) == 1 and threads[0] is not threading.main_thread()
