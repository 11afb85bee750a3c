"""AccessRule: the data class and the route-template conversion."""

import dataclasses
import inspect
import re
import typing

import pytest

from varnolt_core.auth import access_rule
from varnolt_core.auth.access_rule import AccessRule

convert = AccessRule.convert_path_to_regex


@pytest.mark.parametrize(
    "template, pattern",
    [
        ("/users/{user_id:int}", "/users/(?P<user_id>[^/]+)$"),
        ("/orders/{order_id}", "/orders/(?P<order_id>[^/]+)$"),
        ("/files/{name:path}", "/files/(?P<name>[^/]+)$"),
        ("/users", "/users$"),
        ("", "$"),
        ("/items/{item-id}", "/items/{item-id}$"),
        ("/a/{x:int}/b/{y}/{z:str}", "/a/(?P<x>[^/]+)/b/(?P<y>[^/]+)/(?P<z>[^/]+)$"),
        ("/名/{编号:int}", "/名/(?P<编号>[^/]+)$"),
        ("/v/{re:[0-9]+}", "/v/(?P<re>[^/]+)$"),
    ],
)
def test_conversion_table(template, pattern):
    compiled = convert(template)
    assert isinstance(compiled, re.Pattern)
    assert compiled.pattern == pattern
    assert compiled.flags == re.UNICODE  # compiled without flags of its own


@pytest.mark.parametrize(
    "template, matching, not_matching",
    [
        ("/api/users/{uid}", ["/api/users/42", "/prefix/api/users/42"],
         ["/api/users/42/x", "/api/users/", "/api/users/42/"]),
        ("/files/{name:path}", ["/files/a"], ["/files/a/b"]),
        ("/users", ["/users", "/api/users", "/x/users"], ["/users/5", "/xusers"]),
        ("/export.csv", ["/export.csv", "/exportXcsv"], []),
        ("/items/{item-id}", ["/items/{item-id}"], ["/items/7"]),
        ("", ["/", "/anything/at/all", ""], []),
    ],
)
def test_patterns_search_request_paths(template, matching, not_matching):
    compiled = convert(template)
    for path in matching:
        assert compiled.search(path), path
    for path in not_matching:
        assert not compiled.search(path), path


def test_group_captures_one_segment():
    match = convert("/orders/{order_id:int}/lines/{line}").search("/v1/orders/17/lines/a-b")
    assert match.groupdict() == {"order_id": "17", "line": "a-b"}


@pytest.mark.parametrize("template", ["/{id}/children/{id}", "/a(b", "/a[b"])
def test_invalid_regular_expression_raises_re_error(template):
    with pytest.raises(re.error):
        convert(template)


class Text(str):
    pass


@pytest.mark.parametrize("value", [None, b"/x", 3, Text("/x"), ["/x"]])
def test_path_must_be_exactly_text(value):
    with pytest.raises(TypeError) as info:
        convert(value)
    message = str(info.value)
    assert "'path'" in message and "str" in message and type(value).__name__ in message


def test_static_operation_by_keyword_and_on_instance():
    rule = AccessRule("GET", convert("/x"), None, None, None)
    assert rule.convert_path_to_regex(path="/y/{a}").pattern == "/y/(?P<a>[^/]+)$"
    assert list(inspect.signature(convert).parameters) == ["path"]
    assert isinstance(inspect.getattr_static(AccessRule, "convert_path_to_regex"), staticmethod)
    with pytest.raises(TypeError):
        convert("/a", "/b")
    with pytest.raises(TypeError):
        convert(route="/a")


def test_data_class_fields_and_generated_members():
    assert dataclasses.is_dataclass(AccessRule)
    fields = dataclasses.fields(AccessRule)
    assert [f.name for f in fields] == ["method", "pattern", "data_role", "data_act", "data_obj"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields)
    assert [f.type for f in fields] == [str, typing.Pattern, str, str, str]

    pattern = convert("/orders/{order_id}")
    positional = AccessRule("GET", pattern, "admin", "read", "order")
    keywords = AccessRule(method="GET", pattern=pattern, data_role="admin", data_act="read", data_obj="order")
    assert positional == keywords
    assert positional != AccessRule("GET", pattern, "admin", "read", "user")
    assert positional != ("GET", pattern, "admin", "read", "order")
    assert repr(positional) == (
        "AccessRule(method='GET', pattern=re.compile('/orders/(?P<order_id>[^/]+)$'), "
        "data_role='admin', data_act='read', data_obj='order')")
    with pytest.raises(TypeError):
        hash(positional)
    with pytest.raises(TypeError):
        positional < keywords
    with pytest.raises(TypeError):
        AccessRule("GET", pattern, "admin", "read")

    positional.data_act = None  # mutable; declared types are not enforced
    assert positional.data_act is None and positional != keywords


def test_docstrings_and_module_namespace():
    assert AccessRule.__doc__.startswith("表示一条数据权限控制规则。")
    for entry in ("HTTP 方法，如 'GET', 'POST' 等。", "编译后的正则表达式，用于匹配请求路径。",
                  "Casbin 中的角色标识（如 'admin', 'user'）。", "操作行为（如 'read', 'write'）。",
                  "数据对象类型（如 'order', 'user_profile'）。"):
        assert entry in AccessRule.__doc__
    doc = convert.__doc__
    assert doc.startswith("将 FastAPI 路径模板转换为用于精确结尾匹配的正则表达式。")
    assert '"/users/{user_id:int}" -> "/users/(?P<user_id>[^/]+)$"' in doc
    assert '"/orders/{order_id}" -> "/orders/(?P<order_id>[^/]+)$"' in doc
    assert AccessRule.__module__ == "varnolt_core.auth.access_rule"
    public = {name for name in vars(access_rule) if not name.startswith("__")}
    assert "AccessRule" in public and not any(name.startswith("varnolt") for name in public)
