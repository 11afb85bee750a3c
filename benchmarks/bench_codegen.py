"""Benchmark: the code generator against sqlacodegen's SQLModel generator, in one process.

    PYTHONPATH=src python benchmarks/bench_codegen.py [--sizes 50,500] [--rounds 5]
    (or: benchmarks/run codegen)

For each size a SQLite schema of that many tables is made (a BIGINT key, text, numeric,
date-time, boolean and integer columns, audit and tenant columns, and a foreign key to the
previous table, so every table but the first and the last has relationships both ways).
Ours: a new GeneratorService runs generator_all() over it, which reflects every table,
renders its entity module (table model, create/update/response schemas, relationships) and
its controller module and writes them with the package files. Peer: what `sqlacodegen
--generator sqlmodels` does for the same database: reflect a MetaData, generate the module
of SQLModel classes and write it. Both start from nothing each round (new engine
inspection caches, new template environment), each writing into a folder of its own;
timed by harness.py (interleaved rounds). Speed-up = peer time / our time. The goal:
speed-up >= 1 per table, and our time per table flat from the small to the large schema
(the large schema's row notes the growth). Without sqlacodegen (the bench extra) the script
says so and reports a skipped row.
"""
import argparse
import importlib.util
import itertools
import os
import sqlite3
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

ROOT = harness.temp_project("tests/config")


def make_schema(path: Path, tables: int) -> None:
    statements = []
    for i in range(tables):
        parent = f", parent_id BIGINT REFERENCES t_{i - 1:04d}(id)" if i else ""
        statements.append(
            f"CREATE TABLE t_{i:04d} (id BIGINT PRIMARY KEY, name VARCHAR(50) NOT NULL, "
            f"amount NUMERIC(10, 2), created_at DATETIME, flag BOOLEAN, note TEXT, sort_order INTEGER, "
            f"create_by VARCHAR(30), create_at DATETIME, tenant_id INTEGER{parent})")
    with sqlite3.connect(path) as connection:
        connection.executescript(";\n".join(statements) + ";")


def write_config(sizes) -> None:
    config = ROOT / "config"
    base = (config / "base.yaml").read_text(encoding="utf-8").replace("logging_level: DEBUG", "logging_level: INFO")
    (config / "base.yaml").write_text(base, encoding="utf-8")
    entries = "".join(
        f"      - name: B{n}\n        enabled: true\n        url: sqlite:///b{n}.db\n"
        f"        async_url: sqlite+aiosqlite:///b{n}.db\n" for n in sizes)
    (config / "dev.yaml").write_text("Ambervale:\n  storage:\n    database:\n" + entries, encoding="utf-8")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="50,500")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true")  # read by the harness
    args = parser.parse_args()
    sizes = [int(n) for n in args.sizes.split(",")]
    if importlib.util.find_spec("sqlacodegen") is None:
        print("bench_codegen: sqlacodegen is not installed (pip install -e '.[bench]'); the comparison is skipped.")
        harness.report([harness.skipped("generator_all per table", "skipped: sqlacodegen not installed")])
        return

    write_config(sizes)
    for n in sizes:
        make_schema(ROOT / f"b{n}.db", n)
    # the templates are looked up under the working directory
    os.chdir(HERE.parent / "src" / "varnolt_core" / "generate")

    import logging as std_logging

    from sqlalchemy import MetaData, create_engine
    from sqlacodegen.generators import SQLModelGenerator

    from varnolt_core.generate.config import GeneratorConfig
    from varnolt_core.services.codegen_service import GeneratorService

    def ours(n: int, out: Path) -> None:
        GeneratorService(GeneratorConfig(sql_engine_name=f"B{n}", output_path=str(out),
                                         default_schema_name="bench")).generator_all()

    def peer(n: int, out: Path) -> None:
        engine = create_engine(f"sqlite:///{ROOT / f'b{n}.db'}")
        metadata = MetaData()
        generator = SQLModelGenerator(metadata, engine, set())
        metadata.reflect(engine, None, False, None)
        out.mkdir(parents=True, exist_ok=True)
        with open(out / "models.py", "w", encoding="utf-8") as handle:
            handle.write(generator.generate())
        engine.dispose()

    # the progress lines are still formatted and written, but not onto the terminal
    from varnolt_core.logger.logging_ import logging

    logging.debug("benchmark set-up")  # the facade sets its handler up on first use
    devnull = open(os.devnull, "w")
    for handler in std_logging.getLogger("Ambervale").handlers:
        handler.setStream(devnull)
    folders = itertools.count()

    def fresh(name: str, n: int) -> Path:  # removed with ROOT at exit, outside the timing
        return ROOT / f"{name}-{n}-{next(folders)}"

    rows = []
    for n in sizes:
        row = harness.compare(f"{n} tables, per table (peer: sqlacodegen sqlmodels)",
                              lambda: ours(n, fresh("ours", n)), lambda: peer(n, fresh("peer", n)),
                              repeat=args.rounds)
        rows.append(harness.per(row, n))
    if len(sizes) > 1:
        small, large = rows[sizes.index(min(sizes))], rows[sizes.index(max(sizes))]
        large.note = f"our time per table vs {min(sizes)} tables: x{large.ours / small.ours:.2f} (1.00 = flat)"
    harness.report(rows)


if __name__ == "__main__":
    sys.exit(main())
