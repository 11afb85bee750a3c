"""Column types that generated entity modules name beside SQLAlchemy's own.

``SetText`` is MySQL/MariaDB's SET read and written as the text the database itself gives
for a value: its members joined by commas ("red,blue"; "" for none). SQLAlchemy's own SET
reads a Python set, which neither a response model's text field nor a JSON answer takes.
The column's members stay on the type (``values``): a value to store is checked against
them before the database sees it (any combination, in any order and letter case), and a
condition compares the column's text, as SQL does.
"""

from __future__ import annotations

from sqlalchemy.dialects import mysql

__all__ = ["SetText"]


class SetText(mysql.SET):
    """MySQL/MariaDB's SET as the text the database writes: ``SetText("red", "green", "blue")``."""

    def result_processor(self, dialect, coltype):
        return None  # the driver's text, as the database writes it
