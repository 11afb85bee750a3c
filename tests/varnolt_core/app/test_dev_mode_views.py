"""Development mode over a database with a view: the generated view model maps the view,
start-up creates no table for it, and the view answers page queries."""

import shutil
from pathlib import Path

import pytest
import sqlalchemy as sa

from service_scenario import pg_database, pg_entry, run, sqlite_entry, write_config

TEMPLATES = Path(__file__).resolve().parents[3] / "src" / "varnolt_core" / "generate" / "templates"

DDL = """
CREATE TABLE {p}t_order (id BIGINT PRIMARY KEY, amount INTEGER, note VARCHAR(20));
INSERT INTO {p}t_order VALUES (1, 50, 'small'), (2, 150, 'big'), (3, 250, 'bigger');
CREATE VIEW {p}v_big_order AS SELECT id, amount, note FROM {p}t_order WHERE amount > 100
"""

GENERATE = """
from varnolt_core.generate.config import GeneratorConfig
from varnolt_core.services.codegen_service import GeneratorService
GeneratorService(GeneratorConfig(sql_engine_name="Gen", output_path="out",
                                 default_schema_name=PACKAGE)).generator_schema(SCHEMA)
"""

SERVE = """
import sys
sys.path.insert(0, "out")
import sqlalchemy as sa
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application
from varnolt_core.engine.sql_engine import SqlEngine

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    answer = client.post("/auth/token", data={"username": "admin", "password": "admin-pw-1"})
    admin = {"Authorization": "Bearer " + answer.json()["data"]["token"]}
    if QUERY:
        answer = client.post(f"/v1/{PACKAGE}/v_big_order/query", headers=admin,
                             json={"format": "page", "page": 1, "size": 10})
        assert answer.status_code == 200, answer.text
        page = answer.json()["data"]
        emit(total=page["total"], notes=sorted(row["note"] for row in page["rows"]))
inspector = sa.inspect(SqlEngine().get_engine("Gen"))
emit(tables=inspector.get_table_names(SCHEMA), views=inspector.get_view_names(SCHEMA))
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_view_model_maps_the_view_in_development_mode(tmp_path, backend):
    auth = sqlite_entry("Auth", tmp_path / "auth.db")
    if backend == "sqlite":
        result = scenario(tmp_path, auth, sqlite_entry("Gen", tmp_path / "gen.db"), None, "demo")
    else:
        with pg_database() as db:
            result = scenario(tmp_path, auth, pg_entry("Gen", db), "shop", "shop")
    assert result.data == {"total": 2, "notes": ["big", "bigger"], "tables": ["t_order"], "views": ["v_big_order"]}
    assert not any("v_big_order" in line for line in result.log if "创建" in line)


def test_missing_view_is_named_and_not_created(tmp_path):
    auth = sqlite_entry("Auth", tmp_path / "auth.db")
    result = scenario(tmp_path, auth, sqlite_entry("Gen", tmp_path / "gen.db"), None, "demo",
                      served=sqlite_entry("Gen", tmp_path / "empty.db"))
    assert result.data == {"tables": ["t_order"], "views": []}
    [warning] = [line for line in result.log if "v_big_order" in line]
    assert "视图 v_big_order (Gen)" in warning and "不存在" in warning


def scenario(tmp_path, auth, gen, schema, package, served=None):
    """Generates the package from ``gen``, then starts the service in development mode on
    ``served`` (``gen`` itself by default) and pages through the view when it is there."""
    shutil.copytree(TEMPLATES, tmp_path / "templates")
    engine = sa.create_engine(gen["url"])
    with engine.begin() as connection:
        if schema:
            connection.exec_driver_sql(f'CREATE SCHEMA "{schema}"')
        for statement in DDL.format(p=f'"{schema}".' if schema else "").split(";"):
            connection.exec_driver_sql(statement)
    engine.dispose()
    names = f"PACKAGE, SCHEMA, QUERY = {package!r}, {schema!r}, {served is None}\n"
    write_config(tmp_path, database=[auth, gen])
    run(tmp_path, names + GENERATE).check()
    write_config(tmp_path, {
        "environment": {"model": "dev"},
        "routers": [{"name": package}],
        "auth": {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
                 "default_admin_password": "admin-pw-1"},
    }, database=[auth, served or gen])
    return run(tmp_path, names + SERVE).check()
