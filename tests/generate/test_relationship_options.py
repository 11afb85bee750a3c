"""The relationship records carry what SQLAlchemy needs to configure the generated mappers:
remote_side for a self-referencing key, foreign_keys for two keys between the same tables.
A model module is written from the blueprints' records and used on a real SQLite file."""

from __future__ import annotations

import importlib.util
import sys
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import clear_mappers

from blueprint_support import build, foreign_key_entries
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


def load(path, source):
    path.write_text(source, encoding="utf-8")
    name = f"generated_{uuid.uuid4().hex}"
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("with_options", [True, False])
def test_generated_relationships_configure_and_work(sqlite_db, tmp_path, with_options):
    inspector = sqlite_db(*HUB)
    entries = foreign_key_entries(inspector)
    blueprints = [build(TableBlueprint, inspector, t, entries=entries) for t in ("t_user", "t_order", "t_dept", "t_note")]
    module = load(tmp_path / "models.py", model_source(blueprints, with_options))
    try:
        if not with_options:
            # without them SQLAlchemy cannot tell the two keys or the two directions apart
            with pytest.raises(sa.exc.SQLAlchemyError, match="multiple foreign key paths|remote_side|both of the same direction"):
                sa.orm.configure_mappers()
            return
        sa.orm.configure_mappers()
        engine = sa.create_engine(f"sqlite:///{tmp_path / 'use.db'}")
        module.Base.metadata.create_all(engine)
        order_keys = {c.constrained_column: c for c in blueprints[1].child_columns}
        with sa.orm.Session(engine) as session:
            buyer, seller = module.TUser(id=1, name="b"), module.TUser(id=2, name="s")
            root = module.TDept(dept_id=1)
            leaf = module.TDept(dept_id=2, parent=root)
            order = module.TOrder(id=1, buyer=buyer, seller=seller)
            session.add_all([buyer, seller, root, leaf, order])
            session.commit()
            assert (order.buyer_id, order.seller_id, leaf.parent_id) == (1, 2, 1)
            bought = getattr(buyer, f"t_order_list{order_keys['buyer_id'].alias_index}")
            sold = getattr(seller, f"t_order_list{order_keys['seller_id'].alias_index}")
            assert bought == [order] and sold == [order]
            assert getattr(seller, f"t_order_list{order_keys['buyer_id'].alias_index}") == []
            assert root.t_dept_list == [leaf] and leaf.t_dept_list == [] and root.parent is None
        engine.dispose()
    finally:
        clear_mappers()
