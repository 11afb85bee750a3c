"""Domain objects and strategies of the routing, identity, application and code generation
modules (see ``fuzz_targets.py``): plausible arguments that random values would not build,
each with odd parts where the modules' own walks can meet them.

Everything here runs in the fuzz child, after the target module is imported; nothing
writes outside the child's own root (VARNOLT_ROOT, also its working directory).
"""

from __future__ import annotations

import os
from typing import Any

from hypothesis import strategies as st

from fuzz_values import SECRET, pick


# --- shared pieces ------------------------------------------------------------------------

# Route templates with converters, repeated or broken groups, regex syntax, huge parts.
_PATH_PIECES = ["/", "{id}", "{id:int}", "{file:path}", "{a}{a}", "{", "}", "{:}", "{x:}", "(", ")", "[", "*",
                "+", "?", "\\", "$", "^", "|", "(?P<id>x)", "{\udc80}", "{é:int}", "..", "%2F", "\x00", "users",
                "{a_b:[0-9]+}", "{n:{m}}", "(a+)+"]
_HUGE_PATHS = ["/" + "{p}" * 2_000, "(" * 5_000 + ")" * 5_000, "/x" * 100_000, "{" * 10_000 + "a" + "}" * 10_000]
_METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "get", "", "GET\x00", "\udc80"]


def paths() -> st.SearchStrategy:
    return st.one_of(st.lists(st.sampled_from(_PATH_PIECES), max_size=6).map("".join),
                     st.text(alphabet="/{}:_abc()[]+*?$\\.", max_size=30), pick(_HUGE_PATHS))


class _Plain:
    """An object with the given attributes."""

    def __init__(self, **values):
        self.__dict__.update(values)

    def __repr__(self):
        return f"_Plain({sorted(self.__dict__)})"


# --- bench_floor ---------------------------------------------------------------------------

def bench_floor_domain() -> list:
    rows = [_Plain(id=1, pid=None, name="a"), _Plain(id=2, pid=1, name="b"), _Plain(id=3, pid=3, name="c")]
    return [rows, [(1, "a"), (2,), ()], [(1, 2, 3)] * 3, ["id", "pid", "name"], ("id", "name"),
            ["k1", "k2", "k3", "k4"], (f"n{i}" for i in range(3)), "tag", "id", "pid"]


def bench_floor_strategies() -> list:
    names = st.lists(st.sampled_from(["id", "pid", "name", "x"]), max_size=4)
    row = st.one_of(st.builds(lambda i, p: _Plain(id=i, pid=p, name="n"), st.integers(0, 3),
                              st.one_of(st.none(), st.integers(0, 3))),
                    st.lists(st.integers(0, 3), max_size=4).map(tuple))
    return [names, st.lists(row, max_size=5)]


# --- access_rule and secure_router ------------------------------------------------------------

def access_rule_strategies() -> list:
    return [paths()]


class _Permissions:
    """A permission service that grants by name, or fails."""

    async def has_role(self, user, role):
        if role == "boom":
            raise RuntimeError("no role")
        return role

    async def has_permission(self, user, obj, act):
        return (user, obj, act)


def _endpoint():
    return {"ok": True}


def _declared_router(prefix, default_role, auth_obj, auth_act, routes):
    """A SecureRouter with routes declared on it (declaration errors are part of the fuzz)."""
    from varnolt_core.auth.secure_router import SecureRouter

    try:
        router = SecureRouter(default_role=default_role, auth_obj=auth_obj, auth_act=auth_act, prefix=prefix)
    except Exception:  # noqa: BLE001 - an invalid prefix
        router = SecureRouter()
    for verb, path, role in routes:
        try:
            getattr(router, verb)(path, auth_role=role)(_endpoint)
        except Exception:  # noqa: BLE001
            pass
    return router


def _requests(routers) -> list:
    from starlette.requests import Request

    out = []
    for router in routers:
        for route in list(router.routes)[:3] + [None, object()]:
            scope = {"type": "http", "method": "GET", "path": "/users/7", "query_string": b"", "headers": [],
                     "route": route}
            out.append(Request(scope))
    odd = [{"type": "http", "method": "\udc80", "path": "/" + "a" * 100_000, "headers": []},
           {"type": "http", "method": "GET", "path": "/x", "headers": [], "route": _Plain(dependencies=None)},
           {"type": "http", "method": "GET", "path": "/x", "headers": [], "route": _Plain(dependencies=[1, None])}]
    out.extend(Request(scope) for scope in odd)
    out.append(_Plain(url=_Plain(path="/users/1"), method="GET", scope={"route": None}))
    out.append(_Plain(url=_Plain(path=None), method=None, scope=[]))
    return out


def secure_router_instances() -> list:
    from varnolt_core.auth.secure_router import SecureRouter

    declared = _declared_router("/api", "admin", "order", "read",
                                [("get", "/users/{id:int}", "admin"), ("post", "/users", None),
                                 ("delete", "/users/{id}", "boom"), ("put", "(", "x")])
    return [SecureRouter(), declared, _declared_router("", None, None, None, [("get", "/", None)]),
            *_choice_routers()]


def _choice_routers() -> list:
    routers = []
    for name in ("t_choice_value", "t_choice_schema", "t_choice_field"):
        try:
            module = __import__(f"varnolt_core.portal_enum.controller_table.{name}", fromlist=["x"])
        except Exception:  # noqa: BLE001
            continue
        routers.extend(v for k, v in vars(module).items() if k.endswith("_Router"))
    return routers


def secure_router_domain() -> list:
    from varnolt_core.auth.access_rule import AccessRule
    from varnolt_core.app.request_context import UserInfo

    routers = secure_router_instances()
    rules = [AccessRule(method="GET", pattern=AccessRule.convert_path_to_regex("/users/{id}"), data_role="admin",
                        data_act="read", data_obj="order"),
             AccessRule(method=None, pattern=None, data_role=None, data_act=None, data_obj=None),
             _Plain(method="GET", pattern=_Plain(search=lambda path: path))]
    return [*routers, *_requests(routers), rules, *rules, _Permissions(),
            UserInfo(user_name="alice"), _Plain(user_name=SECRET)]


def secure_router_strategies() -> list:
    routes = st.lists(st.tuples(st.sampled_from(["get", "post", "put", "patch", "delete"]), paths(),
                                st.one_of(st.none(), st.sampled_from(["admin", "", "boom"]))), max_size=4)
    names = st.one_of(st.none(), st.sampled_from(["", "admin", "order", "read", "\udc80"]))
    router = st.builds(_declared_router, st.sampled_from(["", "/api", "/a/{t}", "x"]), names, names, names, routes)
    methods = st.lists(st.sampled_from(_METHODS), max_size=3)
    return [paths(), router, methods, st.fixed_dictionaries({"methods": methods})]


# --- identity_service -------------------------------------------------------------------------

def _tokens() -> list:
    import jwt

    from varnolt_core.services.identity_service import IdentityService

    key = IdentityService.TOKEN_SECRET_KEY
    good = [jwt.encode(claims, key, algorithm="HS256") for claims in (
        {"sub": "admin"}, {"sub": "nobody", "tenant_id": "x", "tenant_enabled": "yes"}, {"sub": None},
        {"sub": 5}, {"sub": "\udc80".encode("utf-8", "surrogatepass").decode("utf-8", "replace")},
        {"sub": "a" * 10_000}, {"exp": 0, "sub": "admin"}, {"nested": [[[[{"a": 1}]]]] * 10}, {"sub": [1, 2]})]
    return [*good, jwt.encode({"sub": "admin"}, "other", algorithm="HS256"),
            jwt.encode({"sub": "admin"}, key, algorithm="HS512"),
            "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiJ9.", "a.b.c", "...", "Bearer x", "", "\udc80.\udc80.\udc80",
            "e" * 1_000_000, good[0][:-3], b"a.b.c", "[" * 50_000 + ".e30.x"]


def identity_domain() -> list:
    from varnolt_core.services.identity_service import IdentityService

    hashed = IdentityService.hash_password("secret-1")
    texts = ["", "secret-1", "x" * 73, "é" * 40, "\udc80", "a\x00b", "𝒳" * 30, SECRET, "x" * 1_000_000]
    return [*_tokens(), hashed, hashed[:-5], "$2b$04$" + "." * 53, "$2b$99$abc", *texts, *_sessions(),
            *_auth_models()]


def auth_controller_domain() -> list:
    from starlette.requests import Request

    requests = [Request({"type": "http", "method": "POST", "path": "/auth/token", "query_string": b"",
                         "headers": [(b"referer", referer)]}) for referer in (b"http://h/docs", b"x/redoc", b"\xff")]
    forms = [_Plain(username="admin", password=SECRET), _Plain(username="\udc80", password="x" * 100),
             _Plain(username=None, password=None)]
    return [*identity_domain(), *requests, *forms]


def _auth_models() -> list:
    from varnolt_core.portal_auth.entity_table import auth_user as accounts

    out = []
    for name, values in (("AuthRegister", {"user_name": "fuzz", "pass_word": SECRET}),
                         ("AuthRegister", {"user_name": "\udc80", "pass_word": "\udc80"}),
                         ("AuthLogin", {"user_name": "admin", "pass_word": SECRET}),
                         ("AuthLogin", {"user_name": "\udc80", "pass_word": "x" * 100}),
                         ("AuthPassword", {"old_password": SECRET, "new_password": "n" * 80}),
                         ("AuthUserResponse", {"user_name": "admin"})):
        model = getattr(accounts, name, None)
        if model is not None:
            out.append(model.model_construct(**values))
    return out


def _sessions() -> list:
    from sqlalchemy.ext.asyncio import create_async_engine
    from sqlmodel.ext.asyncio.session import AsyncSession

    path = os.path.join(os.environ["VARNOLT_ROOT"], "auth.db")
    return [AsyncSession(create_async_engine(f"sqlite+aiosqlite:///{path}"))]


def identity_strategies() -> list:
    passwords = st.text(st.characters(codec=None, exclude_categories=()), max_size=120)
    claims = st.dictionaries(st.sampled_from(["sub", "tenant_id", "tenant_enabled", "exp", "x"]),
                             st.one_of(st.none(), st.integers(), st.text(max_size=8), st.booleans()), max_size=4)
    return [passwords, claims]


# --- policy_service -------------------------------------------------------------------------

def policy_domain() -> list:
    deep: Any = {}
    for _ in range(5_000):
        deep = {"r": deep}
    cyclic: dict = {"admin": {"order": ["read"]}}
    cyclic["admin"]["self"] = cyclic
    return [{"admin": {"order": ["read", "write"]}}, {"admin": {"order": "read"}}, {"admin": ["order"]},
            {"": {"": [""]}}, {"\udc80": {"o": ["a"]}}, deep, cyclic, {1: {2: [3]}}, "admin", "order", "read"]


# --- the code generation blueprints --------------------------------------------------------------

class FakeInspector:
    """An inspector whose answers are whatever the fuzz gives it."""

    def __init__(self, columns, pk, keys, comment, default_schema_name="main"):
        self.columns, self.pk, self.keys, self.comment = columns, pk, keys, comment
        self.default_schema_name = default_schema_name

    def get_columns(self, table, schema=None):
        return self.columns

    def get_pk_constraint(self, table, schema=None):
        return self.pk

    def get_foreign_keys(self, table, schema=None):
        return self.keys

    def get_table_comment(self, table, schema=None):
        return self.comment

    def get_schema_names(self):
        return ["main", "other", "information_schema"]

    def get_table_names(self, schema=None):
        return ["t_user", "t_order"]

    def get_view_names(self, schema=None):
        return ["v_user"]

    def __repr__(self):
        return "FakeInspector()"


def _column_types() -> list:
    import sqlalchemy as sa

    class NoPython(sa.types.UserDefinedType):
        cache_ok = True

    return [sa.Integer(), sa.BigInteger(), sa.String(20), sa.Numeric(10, 2), sa.DateTime(), sa.Date(), sa.Time(),
            sa.Boolean(), sa.Text(), sa.LargeBinary(), NoPython(), "VARCHAR", None]


def blueprint_strategies() -> list:
    from fuzz_values import plausible

    some = plausible()
    names = st.sampled_from(["id", "user_id", "user_pid", "sort_order", "name", "tenant_id", "create_by", "",
                             "1x", "a-b", "\udc80", "class", "x" * 300, "é"])
    column = st.fixed_dictionaries(
        {"name": names, "type": pick(_column_types()), "nullable": st.one_of(st.booleans(), some)},
        optional={"comment": st.one_of(st.none(), st.text(max_size=10), some), "default": some})
    key = st.fixed_dictionaries(
        {"constrained_columns": st.lists(names, max_size=2), "referred_table": st.one_of(names, some),
         "referred_columns": st.lists(names, max_size=2)},
        optional={"referred_schema": st.one_of(st.none(), st.sampled_from(["main", "other", ""])),
                  "alias_index": st.sampled_from(["", "1", "2"]), "table_name": names})
    pk = st.one_of(st.none(), st.fixed_dictionaries({"constrained_columns": st.lists(names, max_size=2)}), some)
    inspector = st.builds(FakeInspector, st.one_of(st.lists(column, max_size=5), some),
                          pk, st.one_of(st.lists(key, max_size=3), some), st.one_of(st.none(), st.just({"text": "c"}), some))
    changing = st.builds(_changing_keys, st.integers(1, 40), st.integers(0, 39))
    return [inspector, column, st.one_of(st.lists(key, max_size=3), changing), names]


def _made(cls):
    """A function building `cls` from the drawn arguments: the instance, or the error it raised
    (the constructors do all their work, so building is the call under test)."""

    def make(**kwargs):
        try:
            return cls(**kwargs)
        except Exception as error:  # noqa: BLE001 - raising is fine
            return error

    return make


def made_blueprints() -> list:
    """Blueprints built over fuzzed inspectors and foreign-key lists."""
    from varnolt_core.generate.table_blueprint import TableBlueprint
    from varnolt_core.generate.view_blueprint import ViewBlueprint

    inspector, _, keys, names = blueprint_strategies()
    inspector = st.one_of(inspector, pick([_sqlite_inspector(), _cyclic_inspector()]))
    schema = st.one_of(st.none(), st.sampled_from(["main", "other", "", "\udc80", "a.b"]))
    return [st.builds(_made(cls), inspector=inspector, table_or_view_name=st.one_of(names, st.sampled_from(
        ["t_user", "t_order", "v_user"])), schema_name=schema, default_schema_name=schema,
        support_schema=st.booleans(), parent_foreign_keys=st.one_of(keys, st.just([])))
        for cls in (TableBlueprint, ViewBlueprint)]


class _ClearsTheList:
    """A key that hashes like "table_name" and, on its first comparison, empties the list
    that holds its entry."""

    def __init__(self, keys):
        self.keys = keys
        self.armed = False

    def __hash__(self):
        return hash("table_name")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            self.keys.clear()
        return False


def _changing_keys(size: int, at: int) -> list:
    """Foreign-key entries (enough for the indexed lookup) whose walk empties their list."""
    keys: list = []
    trap = _ClearsTheList(keys)
    for i in range(size):
        entry: dict = {trap: 1} if i == at else {}
        entry.update({"table_name": "t_order", "referred_table": "t_user", "constrained_columns": ["user_id"],
                      "referred_columns": ["user_id"], "alias_index": ""})
        keys.append(entry)
    trap.armed = True
    return keys


def _cyclic_inspector() -> FakeInspector:
    import sqlalchemy as sa

    column: dict = {"name": "id", "type": sa.Integer(), "nullable": False}
    column["comment"] = column  # its text is the dict's own repr, which Python bounds
    columns: list = [column]
    columns.append(columns)
    deep: Any = "x"
    for _ in range(100_000):
        deep = [deep]
    keys = [{"constrained_columns": deep, "referred_table": "t_user", "referred_columns": ["id"]}]
    return FakeInspector(columns, {"constrained_columns": columns}, keys, {"text": column})


def _sqlite_inspector():
    import sqlalchemy as sa

    # the file of the "Main" data source of the test configuration: the emitters see it too
    path = os.path.join(os.environ["VARNOLT_ROOT"], "main.db")
    engine = sa.create_engine(f"sqlite:///{path}")
    with engine.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS t_user (user_id INTEGER PRIMARY KEY, user_pid INTEGER "
                             "REFERENCES t_user(user_id), name VARCHAR(20), sort_order INTEGER, price NUMERIC(8, 2))")
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS t_order (id INTEGER, user_id INTEGER REFERENCES "
                             "t_user(user_id), buyer_id INTEGER REFERENCES t_user(user_id))")
        # listed last: a generation run covers the others before it refuses this one
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS t_zz_odd (id INTEGER PRIMARY KEY, \"odd name\" TEXT)")
        conn.exec_driver_sql("CREATE VIEW IF NOT EXISTS v_user AS SELECT user_id, name FROM t_user")
    return sa.inspect(engine)


def blueprint_domain() -> list:
    inspector = _sqlite_inspector()
    keys = [{"constrained_columns": ["user_id"], "referred_table": "t_user", "referred_columns": ["user_id"],
             "table_name": "t_order", "alias_index": ""},
            {"constrained_columns": ["buyer_id"], "referred_table": "t_user", "referred_columns": ["user_id"],
             "table_name": "t_order", "alias_index": "2", "referred_schema": "other"}]
    return [inspector, _cyclic_inspector(), keys, "t_user", "t_order", "t_zz_odd", "v_user", "main", None, True,
            False]


def blueprint_instances() -> list:
    """Blueprints made by their constructors, when the sample database allows."""
    from varnolt_core.generate.table_blueprint import TableBlueprint
    from varnolt_core.generate.view_blueprint import ViewBlueprint

    domain = blueprint_domain()
    out = []
    for cls, name in ((TableBlueprint, "t_user"), (TableBlueprint, "t_order"), (ViewBlueprint, "v_user")):
        try:
            out.append(cls(inspector=domain[0], table_or_view_name=name, schema_name=None,
                           default_schema_name="main", support_schema=False, parent_foreign_keys=domain[2]))
        except Exception:  # noqa: BLE001
            pass
    return out


# --- column_blueprint and the source emitter's field lines ---------------------------------------

def _column(**fields):
    from varnolt_core.generate.column_blueprint import ColumnBlueprint

    base = {"name": "id", "type": "int", "sa_type": None, "nullable": False, "default": None, "is_primary": False}
    base.update(fields)
    return ColumnBlueprint(**base)


def _relation_record(**fields):
    values = {"constrained_column": "user_id", "constrained_name": "order", "referred_class": "TUser",
              "constrained_class": "TOrder", "alias_index": "",
              "get_property_name": lambda name: name, "get_plural_name": lambda name: name + "s"}
    values.update(fields)
    return _Plain(**values)


def column_domain() -> list:
    cyclic = _column(name="loop")
    cyclic.foreign_key = cyclic
    cyclic.default = cyclic
    deep = _column()
    for _ in range(100_000):
        deep = _column(foreign_key=deep)
    fk = _Plain(referred_table="t_user", referred_column="user_id")
    return [cyclic, deep, _column(type="datetime", nullable=True, is_primary=True),
            _column(comment='say "hi"\n\\', default="x", max_length=10 ** 30),
            _column(sa_type="Numeric", precision=10, scale=2, foreign_key=fk),
            _column(foreign_key=_Plain(cross_schema=True)), _column(foreign_key=_Plain(get_foreign_key_target=None)),
            _column(name="\udc80" * 50, type="𝒳", comment="\udc80"),
            _relation_record(), _relation_record(alias_index=None), _relation_record(get_child_options=lambda: 5),
            _relation_record(get_property_name=None), fk]


def column_strategies() -> list:
    from fuzz_values import plausible

    some = plausible()
    text = st.one_of(st.text(st.characters(codec=None, exclude_categories=()), max_size=30),
                     st.sampled_from(["int", "str", "datetime", "date", "time", "Numeric", "BigInteger", ""]))
    field = st.one_of(text, some, st.none(), st.integers(-2, 200))
    column = st.builds(_column, name=field, type=field, sa_type=field, nullable=field, default=field,
                       is_primary=field, comment=field, max_length=field, precision=field, scale=field)
    record = st.builds(_relation_record, constrained_column=field, constrained_name=field, referred_class=field,
                       constrained_class=field, alias_index=field)
    return [column, record, st.tuples(text, st.integers(-5, 200))]


# --- service_host ------------------------------------------------------------------------------

def service_host_domain() -> list:
    from varnolt_core.app.service_host import Application

    class App(Application):
        pass

    async def coroutine_handler():
        return None

    def failing_handler():
        raise RuntimeError("handler")

    routers = secure_router_instances()
    return [App, coroutine_handler, failing_handler, routers, routers[1], [routers[0], object(), None],
            ["a", ["b"]], {"tags": ["x"]}]


# --- codegen_service and the source emitter ------------------------------------------------------

def _generator_configs() -> list:
    from varnolt_core.generate.config import GeneratorConfig

    out = os.path.join(os.environ["VARNOLT_ROOT"], "generated")
    return [GeneratorConfig.model_construct(sql_engine_name=name, output_path=out, default_schema_name=None)
            for name in ("Main", "Auth", "nope")] + [_Plain(sql_engine_name="Main", output_path=None)]


def codegen_domain() -> list:
    return [*_generator_configs(), "main", "t_user", "v_user", None]


def codegen_instances() -> list:
    from varnolt_core.services.codegen_service import GeneratorService

    _sqlite_inspector()  # the sample tables

    out = []
    for config in _generator_configs()[:2]:
        try:
            out.append(GeneratorService(config))
        except Exception:  # noqa: BLE001
            pass
    return out


def source_emitter_domain() -> list:
    return [*codegen_domain(), *column_domain(), *blueprint_instances()]


def source_emitter_instances() -> list:
    from varnolt_core.generate.source_emitter import SourceEmitter

    _sqlite_inspector()  # the sample tables

    out = []
    for config in _generator_configs()[:2]:
        try:
            out.append(SourceEmitter(config=config))
        except Exception:  # noqa: BLE001
            pass
    return out


def _emitter_over(inspector):
    """A source emitter that reflects through `inspector` (one made over the sample database)."""
    emitter = source_emitter_instances()[0]
    emitter._inspector = inspector
    emitter._foreign_keys = []
    return emitter


def source_emitter_strategies() -> list:
    inspector = blueprint_strategies()[0]
    return [*column_strategies(), st.builds(_emitter_over, inspector)]


def source_emitter_selves() -> list:
    """Emitters over the sample database, and over inspectors with odd or cyclic answers."""
    import sqlalchemy as sa

    odd = FakeInspector([{"name": "id", "type": sa.Integer(), "nullable": False}], None,
                        [{"referred_columns": [], "referred_table": "t"}, [("referred_columns", ["x"])], "ab", None],
                        None)
    return [*source_emitter_instances(), _emitter_over(_cyclic_inspector()), _emitter_over(odd)]
