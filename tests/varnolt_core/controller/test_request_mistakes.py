"""A caller's mistakes through the table controller answer 422 in the envelope, naming the
field, on SQLite and PostgreSQL (the cases are in mistakes_scenario.CASES; some hold only
where the database can't store the value, such as a NUL character or a wide integer off
SQLite); what they hit is never changed."""
import json

import pytest

from mistakes_scenario import CASES, run_in_child


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def answers(request, tmp_path_factory):
    from service_scenario import pg_database

    root = tmp_path_factory.mktemp(f"mistakes_{request.param}")
    if request.param == "sqlite":
        result = run_in_child(root, {"url": f"sqlite:///{root / 'auth.db'}",
                                     "async_url": f"sqlite+aiosqlite:///{root / 'auth.db'}"})
    else:
        with pg_database("vx_mistakes") as name:
            url = f"postgres@127.0.0.1:5432/{name}"
            result = run_in_child(root, {"url": "postgresql+psycopg://" + url, "async_url": "postgresql+asyncpg://" + url})
    assert result.returncode == 0, result.stderr[-3000:]
    lines = result.stdout.strip().splitlines()
    assert lines[-1] == "@@done", result.stdout[-3000:]
    return request.param, json.loads(lines[-2])


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_each_mistake_is_a_422_naming_the_field(answers, case):
    database, got = answers
    case_id, method, path, body, expected, loc, words = case
    status, answer = got[case_id]
    expected = expected[database] if isinstance(expected, dict) else expected
    assert status == expected, answer
    if status != 422:
        assert answer["code"] == status and ("data" in answer or status == 404), answer
        return
    assert (answer["code"], answer["message"]) == (422, "验证失败"), answer
    assert answer["name"].startswith("RequestValidationError (")
    entry = answer["error"][0]
    assert entry["loc"] == loc and words in entry["msg"], answer


def test_refused_values_never_reach_the_row(answers):
    database, got = answers
    row = got["gauge-row"]
    assert (row["title"], row["note"]) == ("first", None)  # update-null refused; update-null-nullable kept None
    assert row["count"] == (-(2**31) - 1 if database == "sqlite" else 7)  # SQLite holds 64 bits


def test_null_on_create_leaves_a_not_null_column_to_its_default(answers):
    _, got = answers
    assert got["defaults-for-null"] == [5, 3]
    row = got["gauge-row"]
    assert (row["shelf"], row["level"]) == (5, 3)  # the refused updates left them


def test_a_decimal_is_stored_rounded_to_its_scale(answers):
    _, got = answers
    assert got["rounded-decimal"] == "-12.35"


def test_an_offset_is_stored_as_the_local_time_of_that_instant(answers):
    _, got = answers
    stored, found = got["stored-offset"]
    assert stored == got["local-offset"] and found == ["tz"]


def test_rows_with_unaddressable_keys_stay_reachable_through_the_query_route(answers):
    _, got = answers
    assert got["unaddressable-rows"] == [["B/1", 1], ["", 2]]
