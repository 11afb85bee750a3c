"""GeneratorService over a recording emitter: order of the work, schema names, log lines,
argument checks and failures."""

from __future__ import annotations

import inspect
from types import SimpleNamespace

import pytest

from varnolt_core.generate.config import GeneratorConfig
from varnolt_core.services import codegen_service
from varnolt_core.services.codegen_service import GeneratorService


class Emitter:
    """Records every call; schemas maps a schema (None for the default) to (tables, views)."""

    def __init__(self, *, config, schemas=None, listed=None, fail=None, refused=None):
        self.config = config
        self.schemas = schemas or {}
        self.listed = listed
        self.fail = fail or set()
        self.refused = refused or set()
        self.calls = []

    def get_schema_names(self):
        self.calls.append(("schemas",))
        return self.listed

    def get_table_names(self, *, schema_name):
        self.calls.append(("tables", schema_name))
        return list(self.schemas.get(schema_name or None, ([], []))[0])

    def get_view_names(self, *, schema_name):
        self.calls.append(("views", schema_name))
        return list(self.schemas.get(schema_name or None, ([], []))[1])

    def check_names(self, schema_name, default_schema_name, table_names, view_names):
        self.calls.append(("check", schema_name, default_schema_name, list(table_names), list(view_names)))
        for name in [*table_names, *view_names]:
            if name in self.refused:
                raise ValueError(f"refused {name}")

    def _meta(self, kind, name, schema_name, default_schema_name):
        self.calls.append((kind, name, schema_name, default_schema_name))
        return SimpleNamespace(schema_name=schema_name or default_schema_name, table_or_view_name=name)

    def get_table_meta(self, table_name, schema_name, default_schema_name):
        return self._meta("table", table_name, schema_name, default_schema_name)

    def get_view_meta(self, view_name, schema_name, default_schema_name):
        return self._meta("view", view_name, schema_name, default_schema_name)

    def render_template(self, *, meta_model, template_name, child_path):
        self.calls.append(("render", meta_model.table_or_view_name, template_name, child_path))
        if template_name in self.fail:
            raise FileNotFoundError(template_name)

    def hold_writes(self):
        self.calls.append(("hold",))

    def release_writes(self):
        self.calls.append(("release",))

    def drop_writes(self):
        self.calls.append(("drop",))


class Log:
    def __init__(self, calls):
        self.calls = calls

    def info_line(self):
        self.calls.append(("log", "-" * 60))

    def info(self, *args, **kwargs):
        assert len(args) == 1 and not kwargs and type(args[0]) is str
        self.calls.append(("log", args[0]))


@pytest.fixture
def make(monkeypatch):
    def build(default_schema_name="main", **emitter_args):
        holder = {}

        def factory(*args, **kwargs):
            assert not args and list(kwargs) == ["config"]
            holder["emitter"] = Emitter(config=kwargs["config"], **emitter_args)
            return holder["emitter"]

        monkeypatch.setattr(codegen_service, "SourceEmitter", factory)
        config = GeneratorConfig(sql_engine_name="Main", default_schema_name=default_schema_name)
        service = GeneratorService(config)
        emitter = holder["emitter"]
        monkeypatch.setattr(codegen_service, "logging", Log(emitter.calls))
        assert service.config is config and service.builder is emitter and emitter.config is config
        return service, emitter

    return build


def checked(schema, default="main", tables=(), views=()):
    """Both listings of a schema and the check of every name, before anything is written."""
    return [("tables", schema), ("views", schema), ("check", schema, default, list(tables), list(views))]


def table_steps(name, schema, default, shown):
    # both modules held while rendered, then written together
    return [("table", name, schema, default), ("hold",),
            ("render", name, "table_entity.txt", "entity_table"),
            ("render", name, "table_controller.txt", "controller_table"),
            ("release",), ("log", f"{shown} - {name}")]


def view_steps(name, schema, default, shown):
    # both modules held while rendered, then written together
    return [("view", name, schema, default), ("hold",),
            ("render", name, "view_entity.txt", "entity_view"),
            ("render", name, "view_controller.txt", "controller_view"),
            ("release",), ("log", f"{shown} - {name}")]


def test_two_schemas_in_order(make):
    service, emitter = make(listed=["sales", "hr"], schemas={
        "sales": (["t_order", "t_user"], ["v_sum"]), "hr": (["t_staff"], [])})
    service.generator_all()
    sales = checked("sales", tables=["t_order", "t_user"], views=["v_sum"])
    hr = checked("hr", tables=["t_staff"])
    # every schema listed and checked once, before the first is written
    assert emitter.calls == [
        ("schemas",), *sales, *hr,
        ("log", "-" * 60), ("log", "sales -> 2 tables: ['t_order', 't_user']"),
        *table_steps("t_order", "sales", "main", "sales"), *table_steps("t_user", "sales", "main", "sales"),
        ("views", "sales"), ("log", "sales -> 1 views: ['v_sum']"), *view_steps("v_sum", "sales", "main", "sales"),
        ("log", "-" * 60), ("log", "hr -> 1 tables: ['t_staff']"),
        *table_steps("t_staff", "hr", "main", "hr"),
        ("views", "hr"), ("log", "hr -> 0 views: []"),
    ]


@pytest.mark.parametrize("listed", [[], None])
def test_no_schema_generates_the_default(make, listed):
    service, emitter = make(listed=listed, schemas={None: (["t_a"], ["v_b"])})
    service.generator_all()
    assert emitter.calls == [
        ("schemas",), ("log", "-" * 60), *checked(None, tables=["t_a"], views=["v_b"]),
        ("log", "database -> 1 tables: ['t_a']"),
        *table_steps("t_a", None, "main", "main"),
        ("views", None), ("log", "database -> 1 views: ['v_b']"), *view_steps("v_b", None, "main", "main"),
    ]


def test_empty_schema_text(make):
    service, emitter = make(schemas={None: (["t_a"], [])})
    service.generator_schema("")
    assert emitter.calls == [
        ("log", "-" * 60), *checked("", tables=["t_a"]), ("log", "database -> 1 tables: ['t_a']"),
        *table_steps("t_a", "", "main", "main"), ("views", ""), ("log", "database -> 0 views: []"),
    ]


def test_empty_schema_logs_and_writes_nothing(make):
    service, emitter = make()
    service.generator_schema(schema_name="sales")
    assert emitter.calls == [("log", "-" * 60), *checked("sales"), ("log", "sales -> 0 tables: []"),
                             ("views", "sales"), ("log", "sales -> 0 views: []")]


def test_one_table_and_one_view(make):
    service, emitter = make(default_schema_name="sales")
    service.generator_table("t_user", None)
    service.generator_view(view_name="v_x", schema_name="hr")
    assert emitter.calls == table_steps("t_user", None, "sales", "sales") + view_steps("v_x", "hr", "sales", "hr")


def test_default_schema_is_read_at_every_call(make):
    service, emitter = make(default_schema_name="a")
    service.generator_table("t", None)
    service.config.default_schema_name = "b"
    service.generator_table(table_name="t", schema_name=None)
    assert [c for c in emitter.calls if c[0] == "table"] == [("table", "t", None, "a"), ("table", "t", None, "b")]


def test_failure_stops_everything(make):
    service, emitter = make(listed=["s1", "s2"], schemas={"s1": (["t_a", "t_b"], []), "s2": (["t_c"], [])},
                            fail={"table_controller.txt"})
    with pytest.raises(FileNotFoundError):
        service.generator_all()
    # the held entity module is dropped: nothing of t_a is written
    assert emitter.calls[-5:] == [("table", "t_a", "s1", "main"), ("hold",),
                                  ("render", "t_a", "table_entity.txt", "entity_table"),
                                  ("render", "t_a", "table_controller.txt", "controller_table"), ("drop",)]


@pytest.mark.parametrize("refused", ["t_c", "v_d"])
@pytest.mark.parametrize("listed", [["s1", "s2"], None])
def test_a_refused_name_stops_everything_before_anything_is_written(make, refused, listed):
    schemas = {"s1": (["t_a", "t_b"], ["v_a"]), "s2": (["t_c"], ["v_d"])}
    if listed is None:  # no schemas: one default schema holding all of them
        schemas = {None: (["t_a", "t_b", "t_c"], ["v_a", "v_d"])}
    service, emitter = make(listed=listed, schemas=schemas, refused={refused})
    with pytest.raises(ValueError, match=f"refused {refused}"):
        service.generator_all()
    assert [c for c in emitter.calls if c[0] in ("table", "view", "render")] == []
    assert emitter.calls[-1][0] == "check"


@pytest.mark.parametrize("call", [
    lambda s: s.generator_table("t"),
    lambda s: s.generator_table(None, None),
    lambda s: s.generator_table("t", 1),
    lambda s: s.generator_table("t", None, None),
    lambda s: s.generator_view(b"v", None),
    lambda s: s.generator_schema(3),
    lambda s: s.generator_schema(schema="x"),
    lambda s: s.generator_all(1),
])
def test_argument_errors_before_any_work(make, call):
    service, emitter = make()
    with pytest.raises(TypeError):
        call(service)
    assert emitter.calls == []


def test_wrong_type_message_names_the_argument(make):
    service, _ = make()
    with pytest.raises(TypeError, match="table_name"):
        service.generator_table(None, None)
    with pytest.raises(TypeError, match="schema_name"):
        service.generator_view("v", 2)


def test_derived_service_operations_take_part(make):
    service, emitter = make(listed=["s"], schemas={"s": (["t_a"], ["v_b"])})

    class Derived(GeneratorService):
        def generator_table(self, table_name, schema_name):
            self.builder.calls.append(("mine", table_name))

    service.__class__ = Derived
    service.generator_all()
    assert ("mine", "t_a") in emitter.calls and ("table", "t_a", "s", "main") not in emitter.calls


def test_a_derived_generator_schema_takes_part(make):
    service, emitter = make(listed=["s1", "s2"], schemas={"s1": (["t_a"], []), "s2": (["t_b"], [])})

    class Derived(GeneratorService):
        def generator_schema(self, schema_name=None):
            self.builder.calls.append(("mine", schema_name))
            super().generator_schema(schema_name)

    service.__class__ = Derived
    service.generator_all()
    # checked first, then each schema through the override, which lists and checks as it does
    assert emitter.calls[:7] == [("schemas",), *checked("s1", tables=["t_a"]), *checked("s2", tables=["t_b"])]
    assert [c for c in emitter.calls if c[0] in ("mine", "table")] == [
        ("mine", "s1"), ("table", "t_a", "s1", "main"), ("mine", "s2"), ("table", "t_b", "s2", "main")]
    assert emitter.calls.count(("tables", "s1")) == 2


def test_signatures_and_documentation():
    assert GeneratorService.__doc__.startswith("代码生成服务类。")
    docs = {"__init__": "初始化代码生成服务。", "generator_all": "生成所有 schema 下的表和视图对应的代码。",
            "generator_schema": "生成指定 schema（或默认数据库）下所有表和视图的代码。",
            "generator_table": "为单个数据库表生成实体类与控制器代码。",
            "generator_view": "为单个数据库视图生成实体类与控制器代码。"}
    for name, start in docs.items():
        assert getattr(GeneratorService, name).__doc__.startswith(start)
    assert str(inspect.signature(GeneratorService.generator_table)) == (
        "(self, table_name: str, schema_name: str | None) -> None")
    assert str(inspect.signature(GeneratorService.generator_schema)) == (
        "(self, schema_name: str | None = None) -> None")
    assert str(inspect.signature(GeneratorService.generator_all)) == "(self) -> None"
    init = inspect.signature(GeneratorService.__init__)
    assert init.parameters["config"].annotation is GeneratorConfig
    assert init.return_annotation is inspect.Signature.empty
    assert sorted(n for n in vars(codegen_service) if not n.startswith("__")) == [
        "GeneratorConfig", "GeneratorService", "SourceEmitter", "logging"]
