#!/usr/bin/env python3
"""Generates the entity and controller modules of the example service's database.

    .venv/bin/python examples/generate.py                  # every schema (SQLite: the default one)
    .venv/bin/python examples/generate.py --schema sales   # one schema
    .venv/bin/python examples/generate.py --table t_order  # one table (--view for a view)

``.venv`` is the environment that ``examples/run.sh`` creates at the top of the checkout.

The project root is the folder named by VARNOLT_ROOT, this folder when it is unset, and the
configuration is read from its ``config/`` (VARNOLT_CONFIG_DIR overrides it), as ``start.py``
reads it: the data sources are those of the service started with the same settings. The
modules are written under ``--output`` (default ``generated``, relative to the project root),
one package per schema, named after the schema or, for a data source without schemas, after
``--default-schema`` (default ``demo``). On a data source with schemas, ``--table`` or
``--view`` without ``--in-schema`` means the data source's default schema (PostgreSQL:
``public``), as the run over the whole database names it.
The example's ``start.py`` puts ``generated`` on the service's import path; list the package
as a ``routers`` entry in ``config/base.yaml`` to serve it, under ``/v1/<package>/<table>``:

    routers:
      - name: notebook
        enabled: true
      - name: demo
        enabled: true

The code templates are looked up in a ``templates`` folder under the working directory:
the example's own ``templates`` folder when it has one (copy the package's templates
there to change them), otherwise the templates shipped in ``varnolt_core/generate``.

The modules written are listed on standard output. An unknown data source, schema, table
or view, or a name that can't become a name of the generated code (a table named ``x"y``:
every name is checked before anything is written), is a one-line error on standard error
and exit status 2. A database that can't be reached (down, or no answer within the data
source's connect timeout) or fails, and an output folder or module that can't be written,
are a one-line error and exit status 1; a table's or view's two modules are written both
or neither. A SQLite data source whose database file does not exist is such an error too:
the script reads databases and never makes one, so it leaves no empty file behind. The
package's log shows only its warnings and errors here: its DEBUG lines (the example
configuration logs at DEBUG) and the generator's progress lines would only bury the error
or repeat the list.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--engine", default="Main", help="storage.database entry to reflect (default Main)")
    parser.add_argument("--output", default="generated", help="output root, relative to the project root")
    parser.add_argument("--default-schema", default="demo",
                        help="package name of a data source without schemas (default demo)")
    target = parser.add_mutually_exclusive_group()
    target.add_argument("--schema", help="generate this schema only")
    target.add_argument("--table", help="generate this table only")
    target.add_argument("--view", help="generate this view only")
    parser.add_argument("--in-schema", default=None, help="schema of --table or --view")
    args = parser.parse_args(argv)

    # before the configuration is loaded: nothing below WARNING, whatever level it sets
    logging.disable(logging.INFO)
    # the configuration directory follows the root (<root>/config) unless it is set itself
    os.environ.setdefault("VARNOLT_ROOT", str(HERE))
    if not (Path.cwd() / "templates").is_dir():
        if (HERE / "templates").is_dir():
            os.chdir(HERE)
        else:
            import varnolt_core.generate

            os.chdir(Path(varnolt_core.generate.__file__).resolve().parent)

    from sqlalchemy import inspect
    from sqlalchemy.exc import SQLAlchemyError

    from varnolt_core.config.host_config import HostConfig
    from varnolt_core.engine.sql_engine import SqlEngine

    try:
        engine = SqlEngine().get_engine(args.engine)
    except KeyError:
        known = [entry.name for entry in HostConfig.storage.database if entry.enabled]
        return fail(f"unknown data source {args.engine!r} (storage.database holds {known})")
    missing = missing_sqlite_file(engine)
    if missing is not None:
        return fail(f"data source {args.engine!r}: no SQLite database at {missing}", status=1)
    try:
        return generate(args, inspect(engine))
    except SQLAlchemyError as error:  # the database is down, hangs past its timeouts, or fails
        return fail(database_failure(error, args.engine), status=1)
    except OSError as error:  # a folder or module of the output that can't be written
        where = f"{error.filename}: " if error.filename else ""
        reason = "a file stands in the folder's place" if isinstance(error, FileExistsError) else error.strerror
        return fail(f"cannot write {where}{reason or error}", status=1)


def generate(args, inspector) -> int:
    """Checks the names asked for, then generates; the exit status."""
    from varnolt_core.generate.config import GeneratorConfig
    from varnolt_core.generate.meta_foreign import UnsafeNameError
    from varnolt_core.services.codegen_service import GeneratorService

    schema = args.schema if args.schema is not None else args.in_schema
    if schema and schema not in inspector.get_schema_names():
        return fail(f"unknown schema {schema!r} in data source {args.engine!r}")
    where = f"schema {schema!r}" if schema else f"the default schema of {args.engine!r}"
    if args.table and args.table not in inspector.get_table_names(schema=schema or None):
        return fail(f"unknown table {args.table!r} in {where}")
    if args.view and args.view not in inspector.get_view_names(schema=schema or None):
        return fail(f"unknown view {args.view!r} in {where}")

    service = GeneratorService(GeneratorConfig(sql_engine_name=args.engine, output_path=args.output,
                                               default_schema_name=args.default_schema))
    service.builder = written = WrittenModules(service.builder)
    try:
        if args.table:
            service.generator_table(args.table, args.in_schema)
        elif args.view:
            service.generator_view(args.view, args.in_schema)
        elif args.schema is not None:
            service.generator_schema(args.schema)
        else:
            service.generator_all()
    except UnsafeNameError as error:  # raised before any module is written
        return fail(str(error))

    if not written.paths:
        source = where if args.schema is not None else f"data source {args.engine!r}"
        print(f"nothing generated: {source} holds no tables or views")
    for path in written.paths:
        print(f"wrote {path}")
    return 0


class WrittenModules:
    """The generator's source emitter, noting the path of every module it renders."""

    def __init__(self, emitter):
        self._emitter = emitter
        self.paths: list[Path] = []

    def __getattr__(self, name):
        return getattr(self._emitter, name)

    def render_template(self, *, meta_model, template_name, child_path):
        self._emitter.render_template(meta_model=meta_model, template_name=template_name, child_path=child_path)
        package = Path(self._emitter.output, meta_model.schema_name or "", "generate", child_path)
        self.paths.append(package / f"{meta_model.file_name}.py")


def missing_sqlite_file(engine) -> Path | None:
    """The database file of a SQLite engine when it does not exist (connecting would create
    it empty); None for other databases, in-memory ones and URI file names."""
    url = engine.url
    if url.get_backend_name() != "sqlite":
        return None
    database = url.database or ""
    if database in ("", ":memory:") or database.startswith("file:") or url.query.get("uri"):
        return None
    path = Path(database)
    return None if path.exists() else path


def database_failure(error: BaseException, engine: str) -> str:
    """One line on a failed database: the line a failed connection notes (the data source,
    its host and the driver's reason), else the driver's first line."""
    seen: set[int] = set()
    cause = error
    while cause is not None and id(cause) not in seen:
        seen.add(id(cause))
        noted = getattr(cause, "data_source_failure", None)
        if isinstance(noted, str):
            return noted
        cause = cause.__cause__ or cause.__context__
    driver = getattr(error, "orig", None) or error
    text = str(driver).strip().splitlines()
    return f"data source {engine!r}: {type(driver).__name__}" + (f": {text[0]}" if text else "")


def fail(message: str, status: int = 2) -> int:
    print(f"generate.py: {message}", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
