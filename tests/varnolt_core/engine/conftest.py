"""Fixtures of the engine tests: a scenario root and databases of their own."""

from engine_scenario import maria_database, pg_database, root  # noqa: F401  (fixtures)
