#!/usr/bin/env python3
"""Generates the entity and controller modules of the example service's database.

    python examples/generate.py                      # every schema (SQLite: the default one)
    python examples/generate.py --schema sales       # one schema
    python examples/generate.py --table t_order      # one table (--view for a view)

The project root is this folder (VARNOLT_ROOT, unless set), so the configuration in
``config/`` and its data sources are the example service's own. The modules are written
under ``--output`` (default ``generated``), one package per schema, named after the schema
or, for a data source without schemas, after ``--default-schema`` (default ``demo``).
Add ``generated`` to the service's import path and the package as a ``routers`` entry:

    routers:
      - name: demo
        enabled: true

The code templates are looked up in a ``templates`` folder under the working directory:
the example's own ``templates`` folder when it has one (copy the package's templates
there to change them), otherwise the templates shipped in ``varnolt_core/generate``.
"""

from __future__ import annotations

import argparse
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

    os.environ.setdefault("VARNOLT_ROOT", str(HERE))
    os.environ.setdefault("VARNOLT_CONFIG_DIR", str(HERE / "config"))
    if not (Path.cwd() / "templates").is_dir():
        if (HERE / "templates").is_dir():
            os.chdir(HERE)
        else:
            import varnolt_core.generate

            os.chdir(Path(varnolt_core.generate.__file__).resolve().parent)

    from varnolt_core.generate.config import GeneratorConfig
    from varnolt_core.services.codegen_service import GeneratorService

    service = GeneratorService(GeneratorConfig(sql_engine_name=args.engine, output_path=args.output,
                                               default_schema_name=args.default_schema))
    if args.table:
        service.generator_table(args.table, args.in_schema)
    elif args.view:
        service.generator_view(args.view, args.in_schema)
    elif args.schema is not None:
        service.generator_schema(args.schema)
    else:
        service.generator_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
