"""The example's pools fit a PostgreSQL server of 100 connections with four workers."""

from pathlib import Path

import yaml

from varnolt_core.config.schemas.host_config import DatabaseConfigSetting

DEV = Path(__file__).resolve().parents[2] / "examples" / "config" / "dev.yaml"


def test_four_workers_stay_below_a_hundred_server_connections():
    sources = [DatabaseConfigSetting(**entry) for entry in yaml.safe_load(DEV.read_text(encoding="utf-8"))["x-postgresql"]]
    per_worker = 0
    for source in sources:
        pool = source.get_pool_options()
        assert "pool_size" in pool and "max_overflow" in pool, source.name
        per_worker += 2 * (pool["pool_size"] + pool["max_overflow"])  # the async and the sync engine
    assert 4 * per_worker <= 100
