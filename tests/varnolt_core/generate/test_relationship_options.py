"""The relationship records carry what SQLAlchemy needs to configure the generated mappers:
remote_side for a self-referencing key, foreign_keys for two keys between the same tables.
A model module is written from the blueprints' records and used on a real SQLite file.

The model module is imported in a fresh interpreter: SQLAlchemy configures every mapper of
the process at once, so a broken mapper (the case without the options) or the generated
tables in SQLModel's shared metadata would otherwise reach the tests that run after this
one, and undoing that with ``clear_mappers`` would throw away the package's own mappers."""

from __future__ import annotations

import json
import re

import pytest

from blueprint_support import build, foreign_key_entries
from support import run_snippet
from test_table_blueprint import HUB
from varnolt_core.generate.table_blueprint import TableBlueprint


def model_source(blueprints, with_options):
    lines = ["from datetime import date, datetime, time", "from decimal import Decimal",
             "from typing import Optional", "from sqlalchemy.orm import registry",
             "from varnolt_core import SQLModel, Field, Relationship", "",
             "class Base(SQLModel, registry=registry()):", "    pass", ""]
    for b in blueprints:
        lines += [f"class {b.class_name}(Base, table=True):", f'    __tablename__ = "{b.table_or_view_name}"']
        for c in b.database_columns:
            options = ["primary_key=True"] if c.is_primary else ["default=None"]
            if c.foreign_key:
                options.append(f'foreign_key="{c.foreign_key.referred_table}.{c.foreign_key.referred_column}"')
            lines.append(f"    {c.name}: Optional[{c.type}] = Field({', '.join(options)})")
        for fk in b.child_columns:
            extra = fk.get_child_options() if with_options else ""
            lines.append(f'    {fk.get_property_name(fk.constrained_column)}: "{fk.referred_class}" = Relationship('
                         f'back_populates="{fk.get_plural_name(fk.constrained_name)}{fk.alias_index}"'
                         f'{", " + extra if extra else ""})')
        for fk in b.parent_columns:
            extra = fk.get_parent_options() if with_options else ""
            lines.append(f'    {fk.get_plural_name(fk.constrained_name)}{fk.alias_index}: list["{fk.constrained_class}"]'
                         f' = Relationship(back_populates="{fk.get_property_name(fk.constrained_column)}"'
                         f'{", " + extra if extra else ""})')
        lines.append("")
    return "\n".join(lines)


WITHOUT_OPTIONS = """
    import json
    import sqlalchemy as sa
    import generated_models

    try:
        sa.orm.configure_mappers()
    except sa.exc.SQLAlchemyError as error:
        print("@@" + json.dumps({"error": str(error)}))
    else:
        print("@@" + json.dumps({"error": None}))
"""

WITH_OPTIONS = """
    import json
    import sqlalchemy as sa
    import generated_models as module

    bought_name, sold_name = {bought!r}, {sold!r}
    sa.orm.configure_mappers()
    engine = sa.create_engine("sqlite:///use.db")
    module.Base.metadata.create_all(engine)
    with sa.orm.Session(engine) as session:
        buyer, seller = module.TUser(id=1, name="b"), module.TUser(id=2, name="s")
        root = module.TDept(dept_id=1)
        leaf = module.TDept(dept_id=2, parent=root)
        order = module.TOrder(id=1, buyer=buyer, seller=seller)
        session.add_all([buyer, seller, root, leaf, order])
        session.commit()
        observed = {{
            "keys": [order.buyer_id, order.seller_id, leaf.parent_id],
            "bought": [o.id for o in getattr(buyer, bought_name)],
            "sold": [o.id for o in getattr(seller, sold_name)],
            "sold_by_buyer_key": [o.id for o in getattr(seller, bought_name)],
            "root_children": [d.dept_id for d in root.t_dept_list],
            "leaf_children": [d.dept_id for d in leaf.t_dept_list],
            "root_parent": root.parent is None,
        }}
    engine.dispose()
    print("@@" + json.dumps(observed))
"""


def observed(result):
    assert result.returncode == 0, result.stderr
    lines = [line[2:] for line in result.stdout.splitlines() if line.startswith("@@")]
    assert len(lines) == 1, result.stdout
    return json.loads(lines[0])


@pytest.mark.parametrize("with_options", [True, False])
def test_generated_relationships_configure_and_work(sqlite_db, tmp_path, with_options):
    inspector = sqlite_db(*HUB)
    entries = foreign_key_entries(inspector)
    blueprints = [build(TableBlueprint, inspector, t, entries=entries) for t in ("t_user", "t_order", "t_dept", "t_note")]
    project = tmp_path / "project"
    project.mkdir()
    (project / "generated_models.py").write_text(model_source(blueprints, with_options), encoding="utf-8")
    if not with_options:
        # without them SQLAlchemy cannot tell the two keys or the two directions apart
        error = observed(run_snippet(WITHOUT_OPTIONS, tmp_path=project))["error"]
        assert error is not None
        assert re.search("multiple foreign key paths|remote_side|both of the same direction", error), error
        return
    order_keys = {c.constrained_column: c for c in blueprints[1].child_columns}
    names = {"bought": f"t_order_list{order_keys['buyer_id'].alias_index}",
             "sold": f"t_order_list{order_keys['seller_id'].alias_index}"}
    assert names["bought"] != names["sold"]
    assert observed(run_snippet(WITH_OPTIONS.format(**names), tmp_path=project)) == {
        "keys": [1, 2, 1], "bought": [1], "sold": [1], "sold_by_buyer_key": [],
        "root_children": [2], "leaf_children": [], "root_parent": True}
