"""Generated requests against packages generated from the two public sample databases (see
test_codegen_sample_schemas: the PostgreSQL film-rental schema and the SQLite music store,
read from ../shared/realschema or $VARNOLT_REALSCHEMA, skipped when absent): each package is
served on the database it was generated from and schemathesis sends valid and invalid
requests to every operation of its routes (``sample_fuzz``). A server error is a failure
unless it is one given on purpose (a duplicate key); the failure lists every kind met.

VARNOLT_SAMPLE_SCHEMATHESIS_EXAMPLES sets the generated examples per operation and kind of
input (default 5, a quick pass with a fixed seed; a few hundred for a thorough run, then
with a new seed each time).
"""

from __future__ import annotations

import os

from sample_fuzz import DEFAULT_EXAMPLES, ENVIRONMENT, report
from service_scenario import pg_entry, run, sqlite_entry, write_config
from test_codegen_column_cases import SET_UP
from test_codegen_end_to_end import generate
from test_codegen_sample_schemas import chinook_project, pagila_project

EXAMPLES = int(os.environ.get(ENVIRONMENT, DEFAULT_EXAMPLES))
ADMIN = {"username": "admin", "password": "admin-pw-1"}

FUZZ = """
sys.path.insert(0, "out")
import sqlalchemy.orm
from sample_fuzz import fuzz
from varnolt_core.app.service_host import Application

application = Application()
application.run()
sqlalchemy.orm.configure_mappers()
statuses, errors = fuzz(application.fastapi, P["examples"], P["admin"], f"/v1/{P['schema']}/")
emit(statuses=statuses, errors=errors)
"""


def fuzz_served(tmp_path, gen_entry, schema):
    """Serves the generated package ``schema`` (with an account database of its own, set
    up first in development mode) and runs the generated requests against it."""
    auth = {"default_admin_users": [ADMIN["username"]], "default_admin_roles": ["admin"],
            "default_admin_password": ADMIN["password"], "rebuild_auth_rule": True}
    write_config(tmp_path, {"environment": {"model": "dev"}, "auth": auth})
    run(tmp_path, SET_UP).check()
    write_config(tmp_path, {"routers": [{"name": schema, "enabled": True}], "auth": auth,
                            "environment": {"logging_level": "WARNING"}},
                 database=[sqlite_entry("Auth", tmp_path / "auth.db"), gen_entry])
    params = {"examples": EXAMPLES, "admin": ADMIN, "schema": schema}
    result = run(tmp_path, f"P = {params!r}\n" + FUZZ, timeout=max(600, EXAMPLES * 300),
                 env={"HYPOTHESIS_STORAGE_DIRECTORY": str(tmp_path / "hypothesis")}).check()
    statuses, errors = result.data["statuses"], result.data["errors"]
    print(f"{schema}: {EXAMPLES} examples, statuses {dict(sorted(statuses.items()))}")
    assert sum(statuses.values()) >= EXAMPLES * 50, statuses  # the package's operations were reached
    assert not errors, f"{len(errors)} kinds of server errors:\n" + report(errors)


def test_chinook_on_sqlite(tmp_path):
    database, config = chinook_project(tmp_path)
    generate(tmp_path, config, "service.generator_all()")
    fuzz_served(tmp_path, sqlite_entry("Gen", database), "demo")


def test_pagila_on_postgresql(tmp_path):
    with pagila_project(tmp_path, "vx_fz_pagila") as (database, _url, config):
        generate(tmp_path, config, "service.generator_all()")
        fuzz_served(tmp_path, pg_entry("Gen", database), "public")
