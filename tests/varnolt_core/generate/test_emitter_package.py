"""The emitter's set-up, schema foreign-key list, package files and template rendering,
against the "Main" SQLite data source of the test configuration and templates written by
the tests."""

from __future__ import annotations

import datetime
import os
from pathlib import Path
from types import SimpleNamespace

import jinja2
import pytest

from varnolt_core.generate import source_emitter as emitter_module
from varnolt_core.generate.config import GeneratorConfig
from varnolt_core.generate.source_emitter import SourceEmitter
from varnolt_core.utils.core_utils import CoreUtil

SUB_PACKAGES = ("controller_table", "controller_view", "entity_table", "entity_view")


def header(year):
    return ["#!/usr/bin/env python3", "# -*- coding:utf-8 -*-", f"# Copyright (C) Varnolt {year}"]


def registry_lines(schema, engine, year):
    return header(year) + [
        "",
        "from sqlalchemy.orm import registry",
        "from sqlmodel import SQLModel",
        "",
        "from varnolt_core import SqlEngine, RuntimeConfig",
        "",
        f"{schema}_registry = registry()",
        "",
        "",
        f"class RegistryModel(SQLModel, registry={schema}_registry):",
        "    ...",
        "    ",
        "    ",
        "# 用于 Controller ",
        "def get_engine_name():",
        f'    return RuntimeConfig.get_engine_name("{engine}", "{schema}")',
        "    ",
        "",
        "# noinspection DuplicatedCode",
        f'setattr({schema}_registry, "engine_name", get_engine_name())',
        "",
        "",
        "# 用于 Controller ",
        "def get_schema_name():",
        f'    return RuntimeConfig.get_controller_schema("{schema}")',
        "",
        "",
        '# SQLModel 类: __table_args__ = {"schema": "用于这里"}',
        "def get_table_schema():",
        "    if SqlEngine().support_schema(name=get_engine_name()):",
        f'        return RuntimeConfig.get_sqlmodel_schema("{schema}")',
        "    return None",
        "    ",
        "    ",
        '# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id"',
        "def get_foreign_schema():",
        "    table_schema = get_table_schema()",
        '    return table_schema + "." if table_schema else ""          ',
        " ",
    ]


def marker_text(year):
    return "\n".join(header(year) + [
        "", "# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 "]) + "\n"


@pytest.fixture
def emitter(tmp_path):
    return SourceEmitter(config=GeneratorConfig(sql_engine_name="Main", output_path=str(tmp_path / "out")))


def blueprint(schema="public", file_name="t_user", **extra):
    values = dict(schema_name=schema, file_name=file_name, class_name="TUser", table_or_view_name=file_name,
                  base_columns=[], database_columns=[], response_columns=[], child_columns=[],
                  parent_columns=[], comment=None, table_args='{"schema": get_table_schema()}',
                  entity_imports=["from x import y"])
    values.update(extra)
    return SimpleNamespace(**values)


# ---------------------------------------------------------------------------------------
# Set-up
# ---------------------------------------------------------------------------------------

def test_set_up_from_the_configuration(emitter, tmp_path):
    from varnolt_core.engine.sql_engine import SqlEngine

    assert emitter._sql_engine is SqlEngine()
    assert emitter._engine is SqlEngine().get_engine("Main")
    assert emitter._inspector.bind is emitter._engine
    assert emitter.support_schema is False
    assert emitter._output_db_engine_name == "Main"
    assert emitter._foreign_keys == []
    assert emitter.output == tmp_path / "out"
    env = emitter._env
    assert (env.trim_blocks, env.lstrip_blocks, env.keep_trailing_newline) == (True, True, True)
    assert env.loader.searchpath == ["templates"]
    added = [name for name in env.filters if name.startswith("format_column")]
    assert added == ["format_column_base", "format_column_update", "format_column_response", "format_column_database",
                     "format_column_parent", "format_column_child"]
    assert env.filters["format_column_database"] == SourceEmitter.format_column_table


@pytest.mark.parametrize("output_path", [None, ""])
def test_default_output_root(output_path):
    emitter = SourceEmitter(config=GeneratorConfig(sql_engine_name="Main", output_path=output_path))
    assert emitter.output == CoreUtil.get_path("src/varnolt_generate")


def test_set_up_failures():
    with pytest.raises(TypeError):
        SourceEmitter(GeneratorConfig(sql_engine_name="Main"))
    with pytest.raises(KeyError):
        SourceEmitter(config=GeneratorConfig(sql_engine_name="Nowhere"))


class FakeInspector:
    def __init__(self, schemas=(), tables=(), foreign_keys=None):
        self.schemas = list(schemas)
        self.tables = list(tables)
        self.foreign_keys = foreign_keys or {}
        self.calls = []

    def get_schema_names(self):
        return list(self.schemas)

    def get_table_names(self, schema):
        self.calls.append(("tables", schema))
        return list(self.tables)

    def get_view_names(self, schema):
        self.calls.append(("views", schema))
        return ["v_one"]

    def get_foreign_keys(self, table, schema):
        self.calls.append(("fks", table, schema))
        return [dict(record) for record in self.foreign_keys.get(table, [])]


@pytest.mark.parametrize("listed, expected", [
    (["main"], []),
    (["information_schema", "public", "pg_catalog", "sales"], ["public", "pg_catalog", "sales"]),
    (["main", "main", "x"], ["main", "x"]),
])
def test_schema_names(emitter, listed, expected):
    emitter._inspector = FakeInspector(schemas=listed)
    assert emitter.get_schema_names() == expected


@pytest.mark.parametrize("dialect, listed, expected", [
    # a MySQL/MariaDB server lists its own databases among the schemas
    ("mysql", ["information_schema", "mysql", "performance_schema", "shop", "sys"], ["shop"]),
    ("mariadb", ["sys", "information_schema", "app", "mysql", "performance_schema", "sales"], ["app", "sales"]),
    # elsewhere those are the application's own schemas
    ("postgresql", ["information_schema", "mysql", "public", "sys"], ["mysql", "public", "sys"]),
    (None, ["performance_schema", "sys"], ["performance_schema", "sys"]),
])
def test_server_schemas_of_mysql_are_left_out(emitter, dialect, listed, expected):
    inspector = emitter._inspector = FakeInspector(schemas=listed)
    if dialect is not None:
        inspector.dialect = type("Dialect", (), {"name": dialect})()
    assert emitter.get_schema_names() == expected


def test_real_sqlite_lists_no_schema(emitter):
    assert emitter.get_schema_names() == []
    # the empty schema text lists like no schema (SQLite knows no database named "")
    assert emitter.get_table_names(schema_name="") == emitter.get_table_names(schema_name=None)
    assert emitter.get_view_names(schema_name="") == emitter.get_view_names(schema_name=None)
    assert emitter._get_foreign_keys("") == emitter._get_foreign_keys(None)


@pytest.mark.parametrize("schema, asked", [(None, None), ("", None), ("sales", "sales")])
def test_listings_empty_the_cache(emitter, schema, asked):
    inspector = emitter._inspector = FakeInspector(tables=["t_a"])
    old = emitter._foreign_keys = [{"table_name": "x"}]
    assert emitter.get_table_names(schema_name=schema) == ["t_a"]
    assert emitter._foreign_keys == [] and emitter._foreign_keys is not old
    emitter._foreign_keys = old
    assert emitter.get_view_names(schema_name=schema) == ["v_one"]
    assert emitter._foreign_keys == [] and old == [{"table_name": "x"}]
    assert inspector.calls == [("tables", asked), ("views", asked)]
    with pytest.raises(TypeError):
        emitter.get_table_names(schema)


# ---------------------------------------------------------------------------------------
# Schema foreign-key list and alias numbering
# ---------------------------------------------------------------------------------------

def fk(columns, table, referred):
    return {"name": None, "constrained_columns": columns, "referred_schema": None,
            "referred_table": table, "referred_columns": referred, "options": {}}


ORDER_SCHEMA = {
    "t_item": [fk(["order_id"], "t_order", ["id"])],
    "t_order": [fk(["buyer_id"], "t_user", ["id"]), fk(["seller_id"], "t_user", ["id"]),
                fk(["shop_id"], "t_shop", ["id"])],
}


@pytest.fixture
def debug_lines(monkeypatch):
    lines = []
    monkeypatch.setattr(emitter_module, "logging", SimpleNamespace(debug=lines.append))
    return lines


@pytest.mark.parametrize("tables, foreign_keys, expected, logged", [
    # the worked example
    (["t_item", "t_order"], ORDER_SCHEMA,
     [("t_item", "t_order", ""), ("t_order", "t_user", "1"), ("t_order", "t_user", "2"), ("t_order", "t_shop", "3")],
     ["t_order . id . 2", "t_order . id . 3"]),
    # one key per referred column name: nothing numbered
    (["t_a"], {"t_a": [fk(["b_id"], "t_b", ["id"]), fk(["c_code"], "t_c", ["code"])]},
     [("t_a", "t_b", ""), ("t_a", "t_c", "")], []),
    # two tables to the same column keep ""
    (["t_a", "t_b"], {"t_a": [fk(["c_id"], "t_c", ["id"])], "t_b": [fk(["c_id"], "t_c", ["id"])]},
     [("t_a", "t_c", ""), ("t_b", "t_c", "")], []),
    # a composite key is grouped by its first referred column; groups are numbered apart
    (["t_a"], {"t_a": [fk(["x", "y"], "t_b", ["k1", "k2"]), fk(["p"], "t_c", ["k2"]),
                       fk(["q"], "t_d", ["k1"]), fk(["r"], "t_e", ["k2"])]},
     [("t_a", "t_b", "1"), ("t_a", "t_c", "1"), ("t_a", "t_d", "2"), ("t_a", "t_e", "2")],
     ["t_a . k1 . 2", "t_a . k2 . 2"]),
])
def test_alias_numbering(emitter, debug_lines, tables, foreign_keys, expected, logged):
    emitter._inspector = FakeInspector(tables=tables, foreign_keys=foreign_keys)
    entries = emitter._get_foreign_keys("sales")
    assert [(e["table_name"], e["referred_table"], e["alias_index"]) for e in entries] == expected
    assert debug_lines == logged
    assert all(set(e) >= {"name", "constrained_columns", "referred_schema", "options"} for e in entries)
    assert entries is emitter._foreign_keys


def test_filled_list_is_reused_until_the_next_listing(emitter, debug_lines):
    inspector = emitter._inspector = FakeInspector(tables=["t_item", "t_order"], foreign_keys=ORDER_SCHEMA)
    first = emitter._get_foreign_keys(None)
    calls = len(inspector.calls)
    assert emitter._get_foreign_keys("other") is first
    assert len(inspector.calls) == calls
    emitter.get_view_names(schema_name=None)
    second = emitter._get_foreign_keys(None)
    assert second is not first and [e["alias_index"] for e in second] == ["", "1", "2", "3"]
    assert [e["alias_index"] for e in first] == ["", "1", "2", "3"]


def test_schema_without_foreign_keys_asks_again(emitter):
    inspector = emitter._inspector = FakeInspector(tables=["t_a", "t_b"])
    first = emitter._get_foreign_keys("s")
    second = emitter._get_foreign_keys("s")
    assert first == second == [] and first is not second
    assert inspector.calls.count(("tables", "s")) == 2


def test_numbering_on_real_sqlite(emitter, debug_lines):
    from sqlalchemy import text

    name = f"fk_{os.getpid()}"
    with emitter._engine.begin() as connection:
        connection.execute(text(f"CREATE TABLE {name}_user (id INTEGER PRIMARY KEY)"))
        connection.execute(text(f"CREATE TABLE {name}_order (id INTEGER PRIMARY KEY, "
                                f"buyer_id INTEGER REFERENCES {name}_user(id), "
                                f"seller_id INTEGER REFERENCES {name}_user(id))"))
    try:
        emitter.get_table_names(schema_name=None)
        entries = [e for e in emitter._get_foreign_keys(None) if e["table_name"].startswith(name)]
        assert sorted((e["constrained_columns"][0], e["alias_index"]) for e in entries) == [
            ("buyer_id", "1"), ("seller_id", "2")] or sorted(
            (e["constrained_columns"][0], e["alias_index"]) for e in entries) == [("buyer_id", "2"), ("seller_id", "1")]
        assert debug_lines == [f"{name}_order . id . 2"]
    finally:
        with emitter._engine.begin() as connection:
            connection.execute(text(f"DROP TABLE {name}_order"))
            connection.execute(text(f"DROP TABLE {name}_user"))


# ---------------------------------------------------------------------------------------
# Package files
# ---------------------------------------------------------------------------------------

def test_registry_module_and_markers(emitter, tmp_path):
    year = datetime.datetime.now().year
    root = tmp_path / "out"
    (root / "public" / "generate" / "entity_table").mkdir(parents=True)
    emitter.save_init_file(blueprint())

    registry = (root / "public" / "__init__.py").read_bytes().decode("utf-8")
    assert registry == "\n".join(registry_lines("public", "Main", year))
    assert len(registry.split("\n")) == 42 and registry.endswith("\n ")
    assert (root / "public" / "generate" / "__init__.py").read_text(encoding="utf-8") == marker_text(year)
    assert (root / "public" / "generate" / "entity_table" / "__init__.py").read_text(encoding="utf-8") == \
        marker_text(year)
    for missing in ("controller_table", "controller_view", "entity_view"):
        assert not (root / "public" / "generate" / missing).exists()
    assert sorted(p.name for p in (root / "public").rglob("*")) == [
        "__init__.py", "__init__.py", "__init__.py", "entity_table", "generate"]


def test_registry_module_is_never_rewritten(emitter, tmp_path):
    root = tmp_path / "out" / "public"
    emitter.save_init_file(blueprint())
    (root / "__init__.py").write_text("# edited by hand\n", encoding="utf-8")
    (root / "generate" / "__init__.py").write_text("# old marker\n", encoding="utf-8")
    emitter.save_init_file(blueprint())
    assert (root / "__init__.py").read_text(encoding="utf-8") == "# edited by hand\n"
    assert (root / "generate" / "__init__.py").read_text(encoding="utf-8") == marker_text(datetime.datetime.now().year)


def test_registry_path_taken_by_a_directory(emitter, tmp_path):
    (tmp_path / "out" / "public" / "__init__.py").mkdir(parents=True)
    emitter.save_init_file(blueprint())
    assert (tmp_path / "out" / "public" / "__init__.py").is_dir()
    assert (tmp_path / "out" / "public" / "generate" / "__init__.py").is_file()


def test_empty_schema_adds_no_directory(emitter, tmp_path):
    emitter.save_init_file(blueprint(schema=""))
    registry = (tmp_path / "out" / "__init__.py").read_text(encoding="utf-8")
    assert "\n_registry = registry()\n" in registry
    assert (tmp_path / "out" / "generate" / "__init__.py").is_file()


def test_sub_package_that_is_a_file_fails(emitter, tmp_path):
    generate = tmp_path / "out" / "public" / "generate"
    generate.mkdir(parents=True)
    (generate / "entity_table").write_text("not a package")
    with pytest.raises(OSError):
        emitter.save_init_file(blueprint())
    assert (tmp_path / "out" / "public" / "__init__.py").is_file()


@pytest.mark.parametrize("schema", ["..", ".", "a/b", "/etc", "x\0y"])
def test_schema_names_stay_inside_the_output_root(emitter, tmp_path, schema):
    with pytest.raises(ValueError):
        emitter.save_init_file(blueprint(schema=schema))
    assert not any((tmp_path).glob("**/__init__.py"))


def test_save_to_file(tmp_path):
    target = tmp_path / "a" / "b"
    SourceEmitter._save_to_file("x = '名'\r\n\n", target, "mod")
    assert (target / "mod.py").read_bytes() == "x = '名'\r\n\n".encode("utf-8")
    SourceEmitter._save_to_file(content="y = 1\n", save_path=target, file_name="mod")
    assert (target / "mod.py").read_bytes() == b"y = 1\n"
    assert sorted(p.name for p in target.iterdir()) == ["mod.py"]
    mode = (target / "mod.py").stat().st_mode & 0o777
    umask = os.umask(0)
    os.umask(umask)
    assert mode == 0o666 & ~umask


@pytest.mark.parametrize("args", [(b"x", "m"), ("x", 1), ("x", None)])
def test_save_to_file_rejects_other_types_before_anything(tmp_path, args):
    content, name = args
    with pytest.raises(TypeError):
        SourceEmitter._save_to_file(content, tmp_path / "new", name)
    assert not (tmp_path / "new").exists()


def test_failed_write_keeps_the_old_module_whole(tmp_path):
    SourceEmitter._save_to_file("old = 1\n", tmp_path, "mod")
    with pytest.raises(UnicodeEncodeError):
        SourceEmitter._save_to_file("new = '\ud800'\n", tmp_path, "mod")
    with pytest.raises(ValueError):
        SourceEmitter._save_to_file("x", tmp_path, "../escape")
    (tmp_path / "ro").mkdir()
    SourceEmitter._save_to_file("old = 2\n", tmp_path / "ro", "mod")
    os.chmod(tmp_path / "ro", 0o500)
    try:
        if os.geteuid() != 0:
            with pytest.raises(PermissionError):
                SourceEmitter._save_to_file("new = 2\n", tmp_path / "ro", "mod")
            assert (tmp_path / "ro" / "mod.py").read_text() == "old = 2\n"
    finally:
        os.chmod(tmp_path / "ro", 0o700)
    assert (tmp_path / "mod.py").read_text() == "old = 1\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mod.py", "ro"]


def test_module_over_a_directory_fails_and_leaves_no_temporary(tmp_path):
    (tmp_path / "mod.py").mkdir()
    with pytest.raises(OSError):
        SourceEmitter._save_to_file("x = 1\n", tmp_path, "mod")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["mod.py"]


# ---------------------------------------------------------------------------------------
# Template rendering
# ---------------------------------------------------------------------------------------

CONTEXT_KEYS = ["file_name", "class_name", "table_or_view_name", "base_columns", "database_columns",
                "response_columns", "foreign_child_columns", "foreign_parent_columns", "comment", "table_args",
                "schema_name", "generated_date", "entity_imports", "db_engine_name", "auth_role_name",
                "schema_name2"]


@pytest.fixture
def templates(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    folder = tmp_path / "templates"
    folder.mkdir()
    return folder


def test_context_of_sixteen_keys(emitter, templates, tmp_path, monkeypatch):
    seen = []

    class Capture:
        def render(self, context):
            seen.append(context)
            return "rendered\n"

    monkeypatch.setattr(emitter._env, "get_template", lambda name: Capture())
    meta = blueprint(comment="  note  ")
    emitter.render_template(meta_model=meta, template_name="t.txt", child_path="entity_table")
    (context,) = seen
    assert list(context) == CONTEXT_KEYS
    assert context["database_columns"] is meta.database_columns
    assert context["base_columns"] is meta.base_columns
    assert context["foreign_child_columns"] is meta.child_columns
    assert context["foreign_parent_columns"] is meta.parent_columns
    assert context["entity_imports"] is meta.entity_imports
    assert (context["comment"], context["schema_name"], context["auth_role_name"], context["schema_name2"]) == (
        "  note  ", "public", "public", "public.")
    assert context["db_engine_name"] == "Main" and context["table_args"] == meta.table_args
    datetime.datetime.strptime(context["generated_date"], "%Y/%m/%d %H:%M:%S")
    module = tmp_path / "out" / "public" / "generate" / "entity_table" / "t_user.py"
    assert module.read_text(encoding="utf-8") == "rendered\n"
    assert (tmp_path / "out" / "public" / "__init__.py").is_file()
    assert (tmp_path / "out" / "public" / "generate" / "entity_table" / "__init__.py").is_file()


@pytest.mark.parametrize("comment, shown", [(None, ""), ("", ""), (" a ", " a ")])
def test_comment_and_empty_schema(emitter, templates, tmp_path, comment, shown):
    (templates / "t.txt").write_text("[{{ comment }}][{{ schema_name2 }}]")
    emitter.render_template(meta_model=blueprint(schema="", comment=comment), template_name="t.txt",
                            child_path="other")
    assert (tmp_path / "out" / "generate" / "other" / "t_user.py").read_text() == f"[{shown}][.]"
    assert not (tmp_path / "out" / "generate" / "other" / "__init__.py").exists()


def test_render_failures_write_nothing(emitter, templates, tmp_path):
    with pytest.raises(jinja2.TemplateNotFound):
        emitter.render_template(meta_model=None, template_name="missing.txt", child_path="entity_table")
    (templates / "t.txt").write_text("{{ 1 / 0 }}")
    with pytest.raises(TypeError):
        emitter.render_template(meta_model=blueprint(schema=None), template_name="t.txt", child_path="entity_table")
    with pytest.raises(ZeroDivisionError):
        emitter.render_template(meta_model=blueprint(), template_name="t.txt", child_path="entity_table")
    with pytest.raises(TypeError):
        emitter.render_template(blueprint(), "t.txt", "entity_table")
    with pytest.raises(TypeError):
        emitter.render_template(meta_model=blueprint(), template_name=Path("t.txt"), child_path="entity_table")
    assert not (tmp_path / "out").exists()


def test_child_path_must_stay_a_directory_name(emitter, templates, tmp_path):
    (templates / "t.txt").write_text("x")
    with pytest.raises(ValueError):
        emitter.render_template(meta_model=blueprint(), template_name="t.txt", child_path="../../x")
    assert not list(tmp_path.glob("**/t_user.py"))


def files_under(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


def render_pair(emitter, meta):
    emitter.hold_writes()
    emitter.render_template(meta_model=meta, template_name="t.txt", child_path="entity_table")
    emitter.render_template(meta_model=meta, template_name="t.txt", child_path="controller_table")


def test_held_modules_are_written_together(emitter, templates, tmp_path):
    (templates / "t.txt").write_text("{{ class_name }}\n")
    render_pair(emitter, blueprint())
    assert not (tmp_path / "out").exists()
    emitter.release_writes()
    assert files_under(tmp_path / "out") == [
        "public/__init__.py", "public/generate/__init__.py", "public/generate/controller_table/__init__.py",
        "public/generate/controller_table/t_user.py", "public/generate/entity_table/__init__.py",
        "public/generate/entity_table/t_user.py"]
    # nothing held any more: a module rendered now is written at once
    emitter.release_writes()
    emitter.render_template(meta_model=blueprint(file_name="t_x"), template_name="t.txt", child_path="entity_table")
    assert (tmp_path / "out" / "public" / "generate" / "entity_table" / "t_x.py").is_file()


@pytest.mark.parametrize("blocked", ["entity_table", "controller_table", "controller_table/t_user.py"])
def test_a_held_module_that_cannot_be_written_leaves_none_of_them(emitter, templates, tmp_path, blocked):
    (templates / "t.txt").write_text("{{ class_name }}\n")
    package = tmp_path / "out" / "public" / "generate"
    package.mkdir(parents=True)
    if blocked.endswith(".py"):
        (package / blocked).mkdir(parents=True)  # a folder where the module goes
    else:
        (package / blocked).write_text("")  # a file where the folder goes
    render_pair(emitter, blueprint())
    with pytest.raises(OSError) as raised:
        emitter.release_writes()
    assert raised.value.filename.startswith(str(package / blocked.split("/")[0]))
    assert files_under(tmp_path / "out") == ([] if blocked.endswith(".py") else [f"public/generate/{blocked}"])


def test_dropped_modules_are_not_written(emitter, templates, tmp_path):
    (templates / "t.txt").write_text("{{ class_name }}\n")
    render_pair(emitter, blueprint())
    emitter.drop_writes()
    emitter.release_writes()
    assert not (tmp_path / "out").exists()


def test_rendering_twice_overwrites_the_module_only(emitter, templates, tmp_path):
    (templates / "t.txt").write_text("{{ class_name }}\n")
    meta = blueprint()
    emitter.render_template(meta_model=meta, template_name="t.txt", child_path="entity_table")
    registry = tmp_path / "out" / "public" / "__init__.py"
    registry.write_text("# mine\n")
    meta.class_name = "TOther"
    emitter.render_template(meta_model=meta, template_name="t.txt", child_path="entity_table")
    assert (tmp_path / "out" / "public" / "generate" / "entity_table" / "t_user.py").read_text() == "TOther\n"
    assert registry.read_text() == "# mine\n"


# ---------------------------------------------------------------------------------------
# Blueprints
# ---------------------------------------------------------------------------------------

def test_blueprint_requests(emitter, monkeypatch):
    made = []
    monkeypatch.setattr(emitter_module, "TableBlueprint", lambda **kw: made.append(("table", kw)) or "T")
    monkeypatch.setattr(emitter_module, "ViewBlueprint", lambda **kw: made.append(("view", kw)) or "V")
    inspector = emitter._inspector = FakeInspector(tables=["t_item", "t_order"], foreign_keys=ORDER_SCHEMA)
    saved = SourceEmitter.default_factory
    try:
        assert emitter.get_table_meta("t_order", "sales", "main") == "T"
        assert SourceEmitter.default_factory is True
        cached = emitter._foreign_keys
        assert emitter.get_view_meta(view_name="v_x", schema_name=None, default_schema_name="main") == "V"
        assert SourceEmitter.default_factory is False and emitter._foreign_keys is cached
        calls = len(inspector.calls)
        assert emitter.get_table_meta(table_name="t_item", schema_name="sales", default_schema_name=None) == "T"
        assert len(inspector.calls) == calls and SourceEmitter.default_factory is True
        with pytest.raises(TypeError):
            emitter.get_table_meta("t_item", "sales")
    finally:
        SourceEmitter.default_factory = saved
    (_, first), (_, view), (_, second) = made
    assert first == dict(inspector=inspector, schema_name="sales", default_schema_name="main",
                         table_or_view_name="t_order", support_schema=False, parent_foreign_keys=cached)
    assert first["parent_foreign_keys"] is cached and second["parent_foreign_keys"] is cached
    assert view["parent_foreign_keys"] == [] and view["parent_foreign_keys"] is not cached
    assert (view["table_or_view_name"], view["schema_name"]) == ("v_x", None)


@pytest.mark.parametrize("support, asked, given", [
    (True, None, "public"), (True, "", "public"), (True, "sales", "sales"),
    (False, None, None), (False, "", None), (False, "main", "main"),
])
def test_no_schema_means_the_default_schema_of_a_data_source_with_schemas(emitter, monkeypatch, support, asked,
                                                                         given):
    made = []

    class Blueprint:
        def __init__(self, **kw):
            made.append(kw)

        @classmethod
        def check_name(cls, *args):
            made.append(args)

    monkeypatch.setattr(emitter_module, "TableBlueprint", Blueprint)
    monkeypatch.setattr(emitter_module, "ViewBlueprint", Blueprint)
    inspector = emitter._inspector = FakeInspector(tables=["t_a"])
    inspector.default_schema_name = "public"
    emitter.support_schema = support
    saved = SourceEmitter.default_factory
    try:
        emitter.get_table_meta("t_a", asked, "demo")
        emitter.get_view_meta("v_a", asked, "demo")
    finally:
        SourceEmitter.default_factory = saved
    emitter.check_names(asked, "demo", ["t_a"], ["v_a"])
    assert [kw["schema_name"] for kw in made[:2]] == [given, given]
    assert made[2:] == [("t_a", given, "demo"), ("v_a", given, "demo")]


def test_view_blueprint_changes_how_a_built_table_key_renders(emitter):
    from sqlalchemy import text

    name = f"t_flag_{os.getpid()}"
    with emitter._engine.begin() as connection:
        connection.execute(text(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, v INTEGER)"))
        connection.execute(text(f"CREATE VIEW {name}_v AS SELECT id, v FROM {name}"))
    saved = SourceEmitter.default_factory
    try:
        emitter.get_table_names(schema_name=None)
        table = emitter.get_table_meta(name, None, "main")
        key = table.database_columns[0]
        assert "default_factory=get_primary_id" in SourceEmitter.format_column(key)
        emitter.get_view_meta(f"{name}_v", None, "main")
        assert "default_factory" not in SourceEmitter.format_column(key)
        emitter.get_table_meta(name, None, "main")
        assert "default_factory=get_primary_id" in SourceEmitter.format_column(key)
    finally:
        SourceEmitter.default_factory = saved
        with emitter._engine.begin() as connection:
            connection.execute(text(f"DROP VIEW {name}_v"))
            connection.execute(text(f"DROP TABLE {name}"))


def test_identical_content_leaves_the_file_alone(tmp_path):
    SourceEmitter._save_to_file("a = 1\n", tmp_path, "mod")
    target = tmp_path / "mod.py"
    os.utime(target, ns=(1_000_000_000, 1_000_000_000))
    SourceEmitter._save_to_file("a = 1\n", tmp_path, "mod")
    assert target.stat().st_mtime_ns == 1_000_000_000
    SourceEmitter._save_to_file("a = 2\n", tmp_path, "mod")
    assert target.read_text() == "a = 2\n" and target.stat().st_mtime_ns != 1_000_000_000
    SourceEmitter._save_to_file("a = 3\n", tmp_path, "mod")  # same size, other bytes
    assert target.read_text() == "a = 3\n"
