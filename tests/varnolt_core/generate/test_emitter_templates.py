"""The shipped code templates: what they render from a blueprint, as Python source."""

from __future__ import annotations

import ast
import shutil
from pathlib import Path
from types import SimpleNamespace

import pytest

from varnolt_core.generate.column_blueprint import ColumnBlueprint
from varnolt_core.generate.config import GeneratorConfig
from varnolt_core.generate.meta_foreign import MetaForeignColumn
from varnolt_core.generate.source_emitter import SourceEmitter

SHIPPED = Path(__file__).resolve().parents[3] / "src" / "varnolt_core" / "generate" / "templates"


@pytest.fixture
def emitter(tmp_path, monkeypatch):
    shutil.copytree(SHIPPED, tmp_path / "templates")
    monkeypatch.chdir(tmp_path)
    return SourceEmitter(config=GeneratorConfig(sql_engine_name="Main", output_path=str(tmp_path / "out")))


def col(name, type_, **extra):
    values = dict(name=name, type=type_, sa_type=None, nullable=False, default=None, is_primary=False)
    values.update(extra)
    return ColumnBlueprint(**values)


def relation(**extra):
    values = dict(schema_name="public", constrained_table="t_order", constrained_class="TOrder",
                  constrained_column="user_id", constrained_name="t_order", referred_table="t_user",
                  referred_class="TUser", referred_column="id", referred_name="t_user", alias_index="")
    values.update(extra)
    return MetaForeignColumn(**values)


def blueprint(name='t_"odd\\name', columns=None, comment="", child=(), parent=(), imports=None):
    columns = columns if columns is not None else [col("id", "int", is_primary=True), col("note", "str")]
    return SimpleNamespace(
        schema_name="public", file_name="t_odd", class_name="TOdd", table_or_view_name=name,
        database_columns=columns, base_columns=[c for c in columns if not c.is_primary],
        response_columns=columns, child_columns=list(child), parent_columns=list(parent), comment=comment,
        table_args='{"schema": get_table_schema()}',
        entity_imports=imports or ["from varnolt_core import SQLModel, Field",
                                   "from varnolt_core import get_primary_id, BaseResponse",
                                   "from ... import RegistryModel, get_table_schema"])


def render(emitter, tmp_path, meta, template, child_path):
    emitter.render_template(meta_model=meta, template_name=template, child_path=child_path)
    return (tmp_path / "out" / "public" / "generate" / child_path / "t_odd.py").read_text(encoding="utf-8")


def assigned(tree, name):
    for node in ast.walk(tree):
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == name for t in node.targets):
            return node.value
        if isinstance(node, ast.keyword) and node.arg == name:
            return node.value
    raise AssertionError(name)


@pytest.mark.parametrize("template, child_path", [
    ("table_entity.txt", "entity_table"), ("table_controller.txt", "controller_table"),
    ("view_entity.txt", "entity_view"), ("view_controller.txt", "controller_view")])
def test_names_become_string_literals(emitter, tmp_path, template, child_path):
    meta = blueprint(comment="多行\n注释 \"引号\"\x00")
    source = render(emitter, tmp_path, meta, template, child_path)
    tree = ast.parse(source)
    key = "__tablename__" if "entity" in template else "table_name"
    assert ast.literal_eval(assigned(tree, key)) == meta.table_or_view_name
    lines = source.split("\n")
    assert lines[:3] == ["#!/usr/bin/env python3", "# -*- coding:utf-8 -*-", lines[2]]
    assert lines[2].startswith("# 代码生成器生成: ") and lines[3].endswith('多行 注释 "引号" ') and lines[4] == ""
    if "controller" in template:
        assert ast.literal_eval(assigned(tree, "default_role")) == "public"
        assert ast.literal_eval(assigned(tree, "prefix")) == "/v1/public/" + meta.table_or_view_name


def test_view_model_takes_the_mark_the_checker_reads(emitter, tmp_path):
    tree = ast.parse(render(emitter, tmp_path, blueprint(), "view_entity.txt", "entity_view"))
    imported = [(node.module, alias.name) for node in ast.walk(tree) if isinstance(node, ast.ImportFrom)
                for alias in node.names]
    assert ("varnolt_core.tools.database_checker", "VIEW_MARK") in imported
    (info,) = [node.value for node in ast.walk(tree)
               if isinstance(node, ast.Assign) and isinstance(node.targets[0], ast.Subscript)]
    assert eval(compile(ast.Expression(info), "info", "eval"), {"VIEW_MARK": "mark"}) == {"mark": True}  # noqa: S307


def test_entity_module_layout(emitter, tmp_path, monkeypatch):
    monkeypatch.setattr(SourceEmitter, "default_factory", True)
    meta = blueprint(child=[relation(), relation(constrained_column="x_id", referred_schema="sales")],
                     parent=[relation(constrained_table="t_line", constrained_class="TLine",
                                      constrained_name="t_line", referred_table="t_odd", referred_class="TOdd")])
    source = render(emitter, tmp_path, meta, "table_entity.txt", "entity_table")
    body = source.split("class TOdd(RegistryModel, table=True):\n")[1].split("\n\n\nclass ")[0]
    assert body.split("\n") == [
        '    __tablename__ = "t_\\"odd\\\\name"',
        '    __table_args__ = {"schema": get_table_schema()}',
        "",
        "    id: int = Field(default_factory=get_primary_id, primary_key=True)",
        "    note: str",
        "",
        '    user: "TUser" = Relationship(back_populates="t_order_list")',
        "",
        '    t_line_list: list["TLine"] = Relationship(back_populates="user")',
    ]
    assert "class TOddBase(SQLModel):\n    note: str\n" in source
    assert "class TOddCreate(TOddBase):\n    pass\n" in source
    # an update takes any subset of the fields
    assert "class TOddUpdate(TOddBase):\n    note: Optional[str] = Field(default=None)\n" in source
    assert "\nfrom typing import Optional\n" in source
    assert source.endswith("class TOddResponse(BaseResponse):\n    id: int\n    note: str\n")


@pytest.mark.parametrize("types, imports, extra", [
    (["date"], ["from datetime import date"], ["from datetime import datetime"]),
    # a field besides the key: the update schema's optional field needs Optional
    (["time", "datetime"], ["from datetime import time, datetime"], ["from typing import Optional"]),
    (["date"], ["from datetime import date, datetime"], []),
    (["UUID", "timedelta"], [], ["from typing import Optional", "from datetime import timedelta",
                                 "from uuid import UUID"]),
    (["int"], [], []),
])
def test_names_the_field_lines_need(emitter, tmp_path, types, imports, extra):
    columns = [col(f"c{i}", t) for i, t in enumerate(types)]
    columns[0].is_primary = True
    base = ["from varnolt_core import SQLModel, Field", "from varnolt_core import get_primary_id, BaseResponse",
            "from ... import RegistryModel, get_table_schema"]
    meta = blueprint(columns=columns, imports=imports + ([""] if imports else []) + base)
    source = render(emitter, tmp_path, meta, "table_entity.txt", "entity_table")
    header = source.split("\n\n\nclass ")[0].split("\n")[5:]
    assert header == imports + ([""] if imports else []) + base + extra
    ast.parse(source)


def test_shipped_templates_are_the_ones_looked_up(emitter, tmp_path):
    names = sorted(p.name for p in SHIPPED.iterdir())
    assert names == ["table_controller.txt", "table_entity.txt", "view_controller.txt", "view_entity.txt"]
    for name in names:
        emitter._env.get_template(name)
