import enum

import pytest
from fastapi.exceptions import RequestValidationError

from varnolt_core.exception import error_types
from varnolt_core.exception.error_types import (
    AuthException,
    DataNotFoundException,
    LoginException,
    PermissionException,
    ServiceErrorException,
    ServiceUnavailableException,
    VarnoltException,
    raise_permission_exception,
    raise_request_validation_error,
)


class Color(str, enum.Enum):
    RED = "red"


FIXED = [
    (LoginException, 401, "LoginError", " 自定义 登录异常 "),
    (AuthException, 401, "AuthError", " 自定义 令牌异常 "),
    (PermissionException, 403, "PermissionError", " 自定义 权限异常 "),
    (ServiceErrorException, 500, "ServiceError", " 自定义 服务异常 "),
    (ServiceUnavailableException, 503, "ServiceUnavailable", " 自定义 服务不可用异常 "),
]


def test_module_namespace_and_hierarchy():
    names = [
        "raise_request_validation_error",
        "raise_permission_exception",
        "VarnoltException",
        "LoginException",
        "AuthException",
        "PermissionException",
        "ServiceErrorException",
        "DataNotFoundException",
    ]
    defined = [n for n in vars(error_types) if n in names]
    assert defined == names
    for imported in ("Optional", "Any", "Union", "List", "RequestValidationError"):
        assert hasattr(error_types, imported)
    assert error_types.RequestValidationError is RequestValidationError

    assert VarnoltException.__bases__ == (Exception,)
    assert VarnoltException.__doc__ is None
    assert VarnoltException.__module__ == "varnolt_core.exception.error_types"
    for cls in (LoginException, AuthException, PermissionException, ServiceErrorException,
                DataNotFoundException, ServiceUnavailableException):
        assert cls.__bases__ == (VarnoltException,)
        assert cls.__module__ == "varnolt_core.exception.error_types"
    assert DataNotFoundException.__doc__ == "自定义项目未找到异常"


@pytest.mark.parametrize("cls, code, name, doc", FIXED)
def test_fixed_subclasses(cls, code, name, doc):
    assert cls.__doc__ == doc
    exc = cls(message="m")
    assert (exc.code, exc.name, exc.message, exc.errors) == (code, name, "m", None)
    assert str(exc) == "m" and exc.args == ("m",)
    assert list(vars(exc)) == ["code", "name", "errors", "message"]
    with_errors = cls(message="m", errors="detail")
    assert with_errors.errors == "detail"
    with pytest.raises(cls) as info:
        raise with_errors
    assert isinstance(info.value, VarnoltException) and isinstance(info.value, Exception)


def test_base_constructor_positional_and_keyword():
    details = {"k": [1, 2]}
    exc = VarnoltException(418, "Teapot", "短而粗", details)
    assert (exc.code, exc.name, exc.message) == (418, "Teapot", "短而粗")
    assert exc.errors is details
    assert exc.args == ("短而粗",) and str(exc) == "短而粗"
    kw = VarnoltException(code=400, name="Bad", message="x")
    assert kw.errors is None and kw.args == ("x",)


def test_data_not_found_defaults_and_details():
    exc = DataNotFoundException()
    assert (exc.code, exc.name, exc.message) == (404, "DataNotFoundError", "数据未找到")
    assert list(exc.errors.items()) == [("model_class", None), ("primary_field", None), ("primary_id", None)]
    assert str(exc) == "数据未找到"

    fields = ["tenant_id", "id"]
    exc = DataNotFoundException(message="没有", model_class="User", primary_id=7, primary_field=fields)
    assert list(exc.errors) == ["model_class", "primary_field", "primary_id"]
    assert exc.errors == {"model_class": "User", "primary_field": fields, "primary_id": 7}
    assert exc.errors["primary_field"] is fields
    assert DataNotFoundException().errors is not DataNotFoundException().errors


@pytest.mark.parametrize(
    "call, argname",
    [
        (lambda: VarnoltException(True, "n", "m"), "code"),
        (lambda: VarnoltException(404.0, "n", "m"), "code"),
        (lambda: VarnoltException(None, "n", "m"), "code"),
        (lambda: VarnoltException(404, Color.RED, "m"), "name"),
        (lambda: VarnoltException(404, "n", None), "message"),
        (lambda: AuthException(message=None), "message"),
        (lambda: LoginException(message=Color.RED), "message"),
        (lambda: PermissionException(message="m", errors={"a": 1}), "errors"),
        (lambda: ServiceErrorException(message="m", errors=Color.RED), "errors"),
        (lambda: DataNotFoundException(primary_id="7"), "primary_id"),
        (lambda: DataNotFoundException(primary_id=False), "primary_id"),
        (lambda: DataNotFoundException(model_class=3), "model_class"),
        (lambda: DataNotFoundException(message=None), "message"),
        (lambda: raise_request_validation_error(loc_type=Color.RED, msg="m"), "loc_type"),
        (lambda: raise_request_validation_error(loc_type="page", msg=None), "msg"),
        (lambda: raise_permission_exception(message=1), "message"),
        (lambda: raise_permission_exception(message="m", errors=["x"]), "errors"),
    ],
)
def test_exact_type_checks(call, argname):
    with pytest.raises(TypeError) as info:
        call()
    assert f"'{argname}'" in str(info.value)


def test_type_error_names_expected_and_received():
    with pytest.raises(TypeError) as info:
        VarnoltException(True, "n", "m")
    text = str(info.value)
    assert "'code'" in text and "int" in text and "bool" in text


@pytest.mark.parametrize(
    "call",
    [
        lambda: LoginException("m"),
        lambda: AuthException("m", None),
        lambda: DataNotFoundException("m"),
        lambda: raise_request_validation_error("page", "m"),
        lambda: raise_permission_exception("m"),
        lambda: AuthException(),
        lambda: AuthException(message="m", detail="x"),
        lambda: VarnoltException(404, "n"),
        lambda: raise_request_validation_error(loc_type="page"),
    ],
)
def test_signature_errors(call):
    with pytest.raises(TypeError):
        call()


def test_raise_request_validation_error():
    with pytest.raises(RequestValidationError) as info:
        raise_request_validation_error(loc_type="page", msg="页码必须大于0")
    errors = info.value.errors()
    assert len(errors) == 1
    entry = errors[0]
    assert list(entry) == ["loc", "msg", "type"]
    assert entry["loc"] == ("query", "page") and type(entry["loc"]) is tuple
    assert entry["msg"] == "页码必须大于0" and entry["type"] == "value_error"


@pytest.mark.parametrize("errors", [None, "租户不匹配"])
def test_raise_permission_exception(errors):
    kwargs = {} if errors is None else {"errors": errors}
    with pytest.raises(PermissionException) as info:
        raise_permission_exception(message="无权访问", **kwargs)
    exc = info.value
    assert (exc.code, exc.name, exc.message, exc.errors) == (403, "PermissionError", "无权访问", errors)


def test_raise_permission_exception_reads_the_class_at_call_time(monkeypatch):
    class Audited(PermissionException):
        pass

    monkeypatch.setattr(error_types, "PermissionException", Audited)
    with pytest.raises(Audited):
        raise_permission_exception(message="m")


def test_user_subclasses_chain_through_the_mro():
    class Tagged(DataNotFoundException):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.tag = "t"

    class Marker(Exception):
        def __init__(self, *args):
            super().__init__(*args)
            self.marked = True

    class Both(AuthException, Marker):
        pass

    tagged = Tagged(primary_id=3)
    assert (tagged.code, tagged.errors["primary_id"], tagged.tag) == (404, 3, "t")
    both = Both(message="m")
    assert both.marked and both.args == ("m",) and both.code == 401
    assert Both.__mro__.index(Marker) > Both.__mro__.index(VarnoltException)
