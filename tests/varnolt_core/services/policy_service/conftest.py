"""Fixtures of the permission tests: scenario roots and PostgreSQL databases of their own
(the backends here are SQLite and PostgreSQL, unlike the other service tests)."""

from auth_scenario import backend, pg_database  # noqa: F401  (fixtures)
from engine_scenario import root  # noqa: F401  (fixture)
