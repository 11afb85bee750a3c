"""Generated requests against packages generated from the two public sample databases (see
test_codegen_sample_schemas: the PostgreSQL film-rental schema and the SQLite music store,
read from ../shared/realschema or $VARNOLT_REALSCHEMA, skipped when absent): each package is
served on the database it was generated from and schemathesis sends valid and invalid
requests to every operation of its routes (``sample_fuzz``). A server error is a failure
unless it is one given on purpose (a duplicate key); the failure lists every kind met.
Before the generated requests, the same process makes the refusals the samples' foreign
keys call for, and the rows are looked at afterwards: a delete of a row that others
reference is a 409 that changes nothing, and a reference to a row that does not exist is a
422 naming the field that stores nothing.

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
from sample_fuzz import fuzz, refuse
from varnolt_core.app.service_host import Application

application = Application()
application.run()
sqlalchemy.orm.configure_mappers()
refusals = refuse(application.fastapi, P["admin"], f"/v1/{P['schema']}/", P["refusals"], P["count"])
statuses, errors = fuzz(application.fastapi, P["examples"], P["admin"], f"/v1/{P['schema']}/")
emit(refusals=refusals, statuses=statuses, errors=errors)
"""


def fuzz_served(tmp_path, gen_entry, schema, refusals, count):
    """Serves the generated package ``schema`` (with an account database of its own, set
    up first in development mode), makes the ``refusals`` (sample_fuzz.refuse; ``count`` is
    the SQL that counts the rows they must leave alone) and runs the generated requests."""
    auth = {"default_admin_users": [ADMIN["username"]], "default_admin_roles": ["admin"],
            "default_admin_password": ADMIN["password"], "rebuild_auth_rule": True}
    write_config(tmp_path, {"environment": {"model": "dev"}, "auth": auth})
    run(tmp_path, SET_UP).check()
    write_config(tmp_path, {"routers": [{"name": schema, "enabled": True}], "auth": auth,
                            "environment": {"logging_level": "WARNING"}},
                 database=[sqlite_entry("Auth", tmp_path / "auth.db"), gen_entry])
    params = {"examples": EXAMPLES, "admin": ADMIN, "schema": schema, "refusals": refusals, "count": count}
    result = run(tmp_path, f"P = {params!r}\n" + FUZZ, timeout=max(600, EXAMPLES * 300),
                 env={"HYPOTHESIS_STORAGE_DIRECTORY": str(tmp_path / "hypothesis")}).check()
    for method, path, status, named, before, after in result.data["refusals"]:
        assert (status, after) == (named[0], before), (method, path, status, named, before, after)
    statuses, errors = result.data["statuses"], result.data["errors"]
    print(f"{schema}: {EXAMPLES} examples, statuses {dict(sorted(statuses.items()))}")
    assert sum(statuses.values()) >= EXAMPLES * 50, statuses  # the package's operations were reached
    assert not errors, f"{len(errors)} kinds of server errors:\n" + report(errors)


def test_chinook_on_sqlite(tmp_path):
    database, config = chinook_project(tmp_path)
    generate(tmp_path, config, "service.generator_all()")
    refusals = [
        # 17 albums of one artist, 1,297 tracks of one genre: the keys say NO ACTION
        ("DELETE", "Artist/delete/90", None, [409, "Album"]),
        ("DELETE", "Genre/delete/1", None, [409, "Track"]),
        ("POST", "Album/create", {"Title": "nobody's", "ArtistId": 999999}, [422, "ArtistId"]),
    ]
    count = ("SELECT (SELECT COUNT(*) FROM Album WHERE ArtistId = 90), (SELECT COUNT(*) FROM Track WHERE GenreId = 1),"
             " (SELECT COUNT(*) FROM Artist), (SELECT COUNT(*) FROM Genre), (SELECT COUNT(*) FROM Album)")
    fuzz_served(tmp_path, sqlite_entry("Gen", database), "demo", refusals, count)


def test_pagila_on_postgresql(tmp_path):
    with pagila_project(tmp_path, "vx_fz_pagila") as (database, _url, config):
        generate(tmp_path, config, "service.generator_all()")
        refusals = [
            # film.language_id is ON DELETE RESTRICT
            ("DELETE", "language/delete/1", None, [409, "film"]),
            ("POST", "city/create", {"city": "Nowhere", "country_id": 99999,
                                     "last_update": "2020-01-01T00:00:00+00:00"}, [422, "country_id"]),
        ]
        count = ("SELECT (SELECT COUNT(*) FROM film WHERE language_id = 1), (SELECT COUNT(*) FROM language),"
                 " (SELECT COUNT(*) FROM city)")
        fuzz_served(tmp_path, pg_entry("Gen", database), "public", refusals, count)
