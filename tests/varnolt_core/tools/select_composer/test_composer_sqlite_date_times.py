"""Date-time and time conditions on SQLite, which keeps both as text in whatever form they
were written: the rows below hold one column in every form a date-time reads back from
(datetime.fromisoformat, as SQLAlchemy reads them, and SQLite's own date functions): T or
a blank, minutes only, fractions of any length, a trailing Z or an offset. Each condition
must find the rows whose instants compare so, whatever their text, in the server's local
zone (run in two zones: an offset's instant is a local time)."""

import contextlib
import operator
import os
import time
from datetime import datetime
from datetime import time as time_of_day

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import sqlite
from sqlmodel import SQLModel

from composer_models import CmpUser as U
from varnolt_core.schemas.query_request import QuerySimpleCondition
from varnolt_core.tools.column_probe import statement_dialect
from varnolt_core.tools.select_composer import SelectComposer

STORED = {
    1: "2021-01-01 00:00:00",
    2: "2021-01-01T00:00:00",
    3: "2021-01-01 00:00:00.000000",
    4: "2021-01-01",
    5: "2021-01-01 00:00:00.5",
    6: "2021-01-01T00:00:00.500000",
    7: "2021-01-01 00:00:00.123",
    8: "2021-01-01 00:00:01",
    9: "2021-01-02 10:00:00",
    10: "2021-01-02T09:59:59.999999",
    11: None,
    12: "2020-12-31 23:59:59.999999",
    13: "2021-01-10 00:00:00",  # a later day whose text sorts before "2021-01-02T..."
    # minutes only
    14: "2021-01-01T00:00",
    15: "2021-01-02 10:00",
    16: "2021-01-02T09:59",
    # a fraction beyond the microsecond, read back without it
    17: "2021-01-01 00:00:00.1230009",
    18: "2021-01-02T09:59:59.99999999",
    # an instant with its offset: the server's local time of it
    19: "2021-01-01T00:00:00Z",
    20: "2021-01-02T12:00:00+02:00",
    21: "2021-01-02T04:29:59.999999-05:30",
    22: "2021-01-01T00:00Z",
    23: "2021-01-01 00:00:00.5+00:00",
}
VALUES = ["2021-01-01T00:00:00", "2021-01-01", "2021-01-01 00:00:00.5", "2021-01-01 00:00:00.123000",
          "2021-01-02 10:00:00", "2021-01-02T09:59:59.999999", "2020-12-31 23:59:59.999999",
          "2021-01-01 08:00:00+08:00", "2021-01-02T10:00", "2021-01-02T09:59", "2021-01-01 00:00:00.123",
          "2021-01-02T10:00:00Z"]
COMPARISONS = {"=": operator.eq, "!=": operator.ne, ">": operator.gt, ">=": operator.ge, "<": operator.lt,
               "<=": operator.le}

# times of day as other programs write them beside SQLAlchemy's "HH:MM:SS.ffffff"
TIMES = {1: "10:11:12.000000", 2: "10:11:12", 3: "10:11", 4: "10:11:00", 5: "10:11:12.5", 6: "10:11:12.500000",
         7: "09:59:59.999999", 8: "23:00", 9: None, 10: "10:11:12.1234567"}
TIME_VALUES = ["10:11:12", "10:11", "10:11:12.5", "09:59:59.999999", "10:11:12.123456", "10:11:12+02:00"]


def local(text):
    """The instant a stored or given text means: the server's local time of it."""
    at = datetime.fromisoformat(text)
    return at.astimezone().replace(tzinfo=None) if at.utcoffset() is not None else at


@pytest.fixture(scope="module", params=["UTC", "America/New_York"])
def session(request, tmp_path_factory):
    """The rows, with the process (and so SQLite's 'localtime') in the zone ``request.param``."""
    before = os.environ.get("TZ")
    os.environ["TZ"] = request.param
    time.tzset()
    engine = sa.create_engine(f"sqlite:///{tmp_path_factory.mktemp('times') / 'times.db'}")
    try:
        SQLModel.metadata.create_all(engine, tables=[U.__table__])
        with engine.begin() as conn:
            for key in sorted(set(STORED) | set(TIMES)):
                conn.execute(sa.text("INSERT INTO cmp_user (id, user_name, seen_at, wake) VALUES (:id, 'u', :at, :wake)"),
                             {"id": key, "at": STORED.get(key), "wake": TIMES.get(key)})
        with engine.connect() as conn:
            # the rows read back as the instants the expectations use
            read = dict(conn.execute(sa.select(U.id, U.seen_at).where(U.seen_at.is_not(None))).all())
            assert {k: local(at.isoformat()) for k, at in read.items()} == instants()
            yield conn
    finally:
        engine.dispose()
        if before is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = before
        time.tzset()


def instants():
    return {k: local(v) for k, v in STORED.items() if v is not None}


@contextlib.contextmanager
def statement_for(dialect):
    """Statements built in the block are for ``dialect``, as the record service says."""
    token = statement_dialect.set(dialect)
    try:
        yield
    finally:
        statement_dialect.reset(token)


def found(conn, op, val, field="seen_at"):
    with statement_for("sqlite"):
        where = SelectComposer.get_where(QuerySimpleCondition(field=field, op=op, val=val), U)
    return sorted(conn.execute(sa.select(U.id).where(where)).scalars())


def instant(text):
    # as the composer takes a condition's text; an offset is the server's local time
    value = SelectComposer.get_condition_python_value("seen_at", U.seen_at.type, text)
    return value.astimezone().replace(tzinfo=None) if value.utcoffset() is not None else value


@pytest.mark.parametrize("val", VALUES)
@pytest.mark.parametrize("op", COMPARISONS)
def test_comparisons_follow_the_instants(session, op, val):
    expected = sorted(k for k, at in instants().items() if COMPARISONS[op](at, instant(val)))
    assert found(session, op, val) == expected


@pytest.mark.parametrize("vals", [VALUES[:2], VALUES[2:4], VALUES[4:7], VALUES[:3] + [None], VALUES[7:]])
def test_in_and_not_in_follow_the_instants(session, vals):
    wanted = {instant(v) for v in vals if v is not None}
    assert found(session, "IN", vals) == sorted(k for k, at in instants().items() if at in wanted)
    # NOT IN a list holding null finds nothing, as SQL says
    expected = [] if None in vals else sorted(k for k, at in instants().items() if at not in wanted)
    assert found(session, "NOT_IN", vals) == expected


def test_rows_without_seconds_are_found_as_their_instants(session):
    # the rows the plain text comparison missed: '2021-01-02 10:00' is 10:00:00
    assert found(session, "=", "2021-01-02T10:00:00") == sorted(
        k for k, at in instants().items() if at == datetime(2021, 1, 2, 10))
    assert {9, 15} <= set(found(session, "=", "2021-01-02T10:00:00"))
    assert not {9, 14, 15, 16} & set(found(session, "NOT_IN", ["2021-01-02 10:00", "2021-01-01", "2021-01-02 09:59"]))


def time_value(text):
    return SelectComposer.get_condition_python_value("wake", U.wake.type, text)


def stored_times():
    return {k: time_of_day.fromisoformat(v) for k, v in TIMES.items() if v is not None}


@pytest.mark.parametrize("val", TIME_VALUES)
@pytest.mark.parametrize("op", COMPARISONS)
def test_times_of_day_compare_as_times_whatever_their_text(session, op, val):
    expected = sorted(k for k, at in stored_times().items() if COMPARISONS[op](at, time_value(val)))
    assert found(session, op, val, "wake") == expected


def test_times_of_day_in_a_list(session):
    vals = ["10:11:12", "10:11", "23:00:00.000"]
    wanted = {time_value(v) for v in vals}
    assert found(session, "IN", vals, "wake") == sorted(k for k, at in stored_times().items() if at in wanted)
    assert found(session, "NOT_IN", vals, "wake") == sorted(k for k, at in stored_times().items() if at not in wanted)


def test_both_sides_are_compared_in_one_normal_form():
    with statement_for("sqlite"):
        where = SelectComposer.get_where(
            QuerySimpleCondition(field="seen_at", op=">=", val="2021-01-01T00:00:00"), U)
    # both sides in one normal form: the column through SQL, the value as bound text
    text = str(where.compile(dialect=sqlite.dialect(), compile_kwargs={"literal_binds": True}))
    c = "cmp_user.seen_at"

    def local_time(zone):  # to the second, without the fraction; then the fraction as written
        return (f"strftime('%Y-%m-%d %H:%M:%S', substr({c}, 1, min(length({c}) - {zone}, 19)) || substr({c}, -{zone}),"
                f" 'localtime') || substr({c}, 20, max((length({c}) - {zone}) - 19, 0))")

    assert text == (
        f"rtrim(substr(CASE WHEN (substr({c}, -1) = 'Z' OR substr({c}, -1) = 'z') THEN {local_time(1)}"
        f" WHEN (length({c}) > 10 AND (substr({c}, -6, 1) = '+' OR substr({c}, -6, 1) = '-')"
        f" AND substr({c}, -3, 1) = ':') THEN {local_time(6)}"
        f" ELSE replace({c}, 'T', ' ') || substr('0000-00-00 00:00:00', length({c}) + 1) END,"
        f" 1, 26), '.0') >= '2021-01-01 00:00:'")


@pytest.mark.parametrize("dialect", [None, "postgresql", "mariadb"])
def test_other_databases_compare_the_column_itself(dialect):
    with statement_for(dialect):
        for field, op, val in (("seen_at", "=", "2021-01-01T00:00:00"), ("seen_at", "in", ["2021-01-01"]),
                               ("seen_at", "<", "2021-01-01"), ("wake", "=", "10:11"), ("wake", "in", ["10:11"])):
            where = SelectComposer.get_where(QuerySimpleCondition(field=field, op=op, val=val), U)
            assert str(where.left) == f"cmp_user.{field}"


def test_null_keeps_is_null(session):
    assert found(session, "=", None) == [11]
    assert found(session, "!=", None) == sorted(instants())
