"""Fixtures of the account tests: scenario roots and PostgreSQL databases of their own
(the backends here are SQLite and PostgreSQL)."""

from auth_scenario import backend, pg_database  # noqa: F401  (fixtures)
from engine_scenario import root  # noqa: F401  (fixture)
