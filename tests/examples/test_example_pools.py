"""The example's pools fit a PostgreSQL server of 100 connections with four workers, in
development on PostgreSQL and in production."""

import pytest
import yaml

from support import copy_example
from varnolt_core.config.schemas.host_config import DatabaseConfigSetting


@pytest.fixture(scope="module")
def config(tmp_path_factory):
    """The example's configuration as the checkout ships it."""
    return copy_example(tmp_path_factory.mktemp("pools") / "examples") / "config"


def postgresql_sources(config, layer: str) -> list[dict]:
    data = yaml.safe_load((config / layer).read_text(encoding="utf-8"))
    return data["x-postgresql"] if layer == "dev.yaml" else data["Ambervale"]["storage"]["database"]


@pytest.mark.parametrize("layer", ["dev.yaml", "prod.yaml"])
def test_four_workers_stay_below_a_hundred_server_connections(config, layer):
    sources = [DatabaseConfigSetting(**entry) for entry in postgresql_sources(config, layer)]
    # production declares every data source the example's routers use
    assert [source.name for source in sources] == ["Auth", "Main"]
    per_worker = 0
    for source in sources:
        pool = source.get_pool_options()
        assert "pool_size" in pool and "max_overflow" in pool, source.name
        per_worker += 2 * (pool["pool_size"] + pool["max_overflow"])  # the async and the sync engine
    assert 4 * per_worker <= 100
