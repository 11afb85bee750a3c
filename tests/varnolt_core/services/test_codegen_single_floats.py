"""Single-precision float columns (MariaDB's FLOAT, PostgreSQL's real) on a generated package,
served as it is, every answer compared with SQL on the same rows.

Rows written by SQL hold the edge values of a 4-byte float (zeros, 0.1, pi, the largest and
the smallest normal float, the smallest subnormal one, floats whose shortest text has 8 or 9
digits). Each is answered as the shortest decimal naming the stored float (PostgreSQL's own
text of a real) by a read, a list, a page, a `fields` selection and a tree; that number sent
back as an update leaves SQL's value as it is, as a create stores the same float, and as a
condition (`=`, `!=`, `>`, `>=`, `<`, `<=`, `IN`, `NOT_IN`) finds the rows SQL finds when it
compares the column with that row's value. A number beyond a 4-byte float's range is compared
as SQL compares the same literal.
"""

from __future__ import annotations

import pytest

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL
from test_codegen_column_cases import ROUTE_TOOLS, serve_code
from test_codegen_end_to_end import PG_ADMIN_URL, generate, project_on
from varnolt_core._testing.scratch_database import scratch_database

# (the value as SQL writes it, the number answered for the float SQL stores)
POSTGRESQL_ROWS = [
    ("'0'", 0.0), ("'-0'", -0.0), ("'0.1'", 0.1), ("'1.5'", 1.5), ("'3.14159274'", 3.1415927),
    ("'3.4028235e38'", 3.4028235e38), ("'-3.4028235e38'", -3.4028235e38), ("'1.17549435e-38'", 1.1754944e-38),
    ("'1e-45'", 1e-45), ("'0.120143704'", 0.120143704), ("'16777217'", 16777216.0),
    # PostgreSQL writes this float 7.038531e-26, which read as a double is the midway to the
    # next float and names that one: the answer takes one digit more
    ("'7.0385307e-26'", 7.0385307e-26),
]
MARIADB_ROWS = [
    # MariaDB stores -0 as 0, and refuses 3.4028235e38 written as such (beyond the largest float)
    ("0", 0.0), ("-0e0", 0.0), ("0.1", 0.1), ("1.5", 1.5), ("3.14159274", 3.1415927),
    ("3.4028234663852886e38", 3.4028235e38), ("-3.4028234663852886e38", -3.4028235e38),
    ("1.17549435e-38", 1.1754944e-38), ("1e-45", 1e-45), ("0.120143704", 0.120143704), ("16777217", 16777216.0),
    ("7.0385307e-26", 7.0385307e-26),
]
SETTINGS = {
    # SQL's exact value of the stored float, and its text where the database writes one
    "postgresql": {"type": "REAL", "literal": "CAST({} AS real)", "exact": "v::float8", "text": "v::text",
                   "rows": POSTGRESQL_ROWS},
    "mariadb": {"type": "FLOAT", "literal": "{}", "exact": "CAST(v AS DOUBLE)", "text": None, "rows": MARIADB_ROWS},
}

FLOW = ROUTE_TOOLS + r"""

def exact():
    # {id: repr of SQL's exact value} (repr keeps the sign of a zero)
    return {r[0]: None if r[1] is None else repr(r[1]) for r in sql(f"SELECT id, {P['exact']} FROM f_row")}

with SessionService.get_engine("Gen").begin() as connection:
    for key, literal in enumerate(P["literals"], 1):
        connection.execute(sa.text(f"INSERT INTO f_row (id, pid, v) VALUES ({key}, {'NULL' if key == 1 else 1}, "
                                   + P["literal"].format(literal) + ")"))
    connection.execute(sa.text(f"INSERT INTO f_row (id, pid, v) VALUES ({len(P['literals']) + 1}, 1, NULL)"))
before = exact()
emit(before=before)
if P["text"]:
    emit(text={r[0]: r[1] for r in sql(f"SELECT id, {P['text']} FROM f_row")})

def data(answer):
    return answer[1].get("data") if answer[0] == 200 else answer

def values(rows, name="v"):
    return {int(r["id"]): r[name] for r in rows}

def flat(nodes, out):
    for node in nodes:
        out.append(node)
        flat(node.get("children", []), out)
    return out

read = {key: data(call("GET", f"f_row/read/{key}")) for key in before}
answered = {key: row["v"] for key, row in read.items()}
emit(read=answered)
emit(list=values(data(call("POST", "f_row/query", {"format": "list", "size": 100}))),
     page=values(data(call("POST", "f_row/query", {"format": "page", "page": 1, "size": 100}))["rows"]),
     fields=values(data(call("POST", "f_row/query", {"format": "list", "fields": ["id", "v as w"]})), "w"),
     tree=values(flat(data(call("POST", "f_row/query", {"format": "tree", "tree": {
         "field_tag": "n", "field_id": "id", "field_pid": "pid"}})), [])))

# each row's answered value as a condition, beside SQL comparing with that row's value
found = {}
keys = [key for key, value in answered.items() if value is not None]
for key in keys:
    value, other = answered[key], answered[keys[(keys.index(key) + 3) % len(keys)]]
    for op, where in [("=", "="), ("!=", "<>"), (">", ">"), (">=", ">="), ("<", "<"), ("<=", "<=")]:
        got = call("POST", "f_row/query", {"format": "list", "fields": ["id"],
                                             "conditions": [{"field": "v", "op": op, "val": value}]})
        expected = sql(f"SELECT id FROM f_row WHERE v {where} (SELECT v FROM f_row WHERE id = {key})")
        found[f"{key} {op} {value!r}"] = [got[0], sorted(int(r["id"]) for r in data(got)), sorted(r[0] for r in expected)]
    for op, where in [("IN", "IN"), ("NOT_IN", "NOT IN")]:
        got = call("POST", "f_row/query", {"format": "list", "fields": ["id"],
                                             "conditions": [{"field": "v", "op": op, "val": [value, other]}]})
        expected = sql(f"SELECT id FROM f_row WHERE v {where} (SELECT v FROM f_row WHERE id IN ({key}, "
                       f"{keys[(keys.index(key) + 3) % len(keys)]}))")
        found[f"{key} {op} {[value, other]!r}"] = [got[0], sorted(int(r["id"]) for r in data(got)),
                                                   sorted(r[0] for r in expected)]
# beyond the largest float: compared as SQL compares the literal, never as the largest float
for op, value, where in [("<", 1e300, "< 1e300"), (">", -1e300, "> -1e300"), ("=", 1e300, "= 1e300"),
                         ("!=", -1e300, "<> -1e300")]:
    got = call("POST", "f_row/query", {"format": "list", "fields": ["id"],
                                         "conditions": [{"field": "v", "op": op, "val": value}]})
    found[f"{op} {value!r}"] = [got[0], sorted(int(r["id"]) for r in data(got)),
                                sorted(r[0] for r in sql(f"SELECT id FROM f_row WHERE v {where}"))]
emit(found=found)

# the answered value sent back: an update leaves SQL's value, a create stores the same float
updates = {}
for key in keys:
    answer = call("PUT", f"f_row/update/{key}", {"v": answered[key]})
    updates[key] = [answer[0], data(answer)["v"] if answer[0] == 200 else answer]
emit(updates=updates, after_updates=exact())
creates = {}
for key in keys:
    answer = call("POST", "f_row/create", {"v": answered[key]})
    created = data(answer)
    creates[key] = [answer[0], created["v"], exact().get(created["id"])] if answer[0] == 200 else [answer[0], answer]
emit(creates=creates)
"""


@pytest.fixture(scope="module", params=["postgresql", "mariadb"])
def flow(request, tmp_path_factory):
    kind = request.param
    settings = SETTINGS[kind]
    tmp_path = tmp_path_factory.mktemp(kind)
    with scratch_database(kind, "vx_single") as database:
        if kind == "postgresql":
            url = PG_ADMIN_URL.format(database=database)
            async_url, schema = url.replace("+psycopg", "+asyncpg"), "public"
        else:
            url, async_url, schema = MARIA_URL.format(db=database), MARIA_ASYNC_URL.format(db=database), database
        ddl = f"CREATE TABLE f_row (id BIGINT PRIMARY KEY, pid BIGINT, n INTEGER, v {settings['type']})"
        config = project_on(tmp_path, ddl, url, async_url)
        generate(tmp_path, config, f"service.generator_schema({schema!r})")
        source = (tmp_path / "out" / schema / "generate" / "entity_table" / "f_row.py").read_text("utf-8")
        params = {"literals": [literal for literal, _ in settings["rows"]], "literal": settings["literal"],
                  "exact": settings["exact"], "text": settings["text"]}
        data = serve_code(tmp_path, {"name": "Gen", "url": url, "async_url": async_url}, schema, params, FLOW)
        return kind, source, {int(k) if str(k).isdigit() else k: v for k, v in data.items()}


def keyed(mapping):
    return {int(key): value for key, value in mapping.items()}


def test_the_column_is_a_single_float(flow):
    kind, source, _ = flow
    own = "_sa.REAL()" if kind == "postgresql" else "_sa_mysql.FLOAT()"
    assert f"sa_type=_varnolt_types.SingleFloat({own})" in source


def test_every_answer_writes_the_shortest_decimal_naming_the_stored_float(flow):
    kind, _, data = flow
    rows = SETTINGS[kind]["rows"]
    expected = {key: answer for key, (_, answer) in enumerate(rows, 1)}
    expected[len(rows) + 1] = None
    read = keyed(data["read"])
    assert {k: repr(v) for k, v in read.items()} == {k: repr(v) for k, v in expected.items()}
    for shape in ("list", "page", "fields", "tree"):
        assert {k: repr(v) for k, v in keyed(data[shape]).items()} == {k: repr(v) for k, v in expected.items()}, shape
    # every answer names the float SQL holds
    exact = keyed(data["before"])
    for key, answer in expected.items():
        assert (exact[key] is None) == (answer is None)
    if kind == "postgresql":
        # PostgreSQL's own text of each value, but for the float whose text names another
        # float once read as a double
        text = keyed(data["text"])
        differ = {key for key in expected if expected[key] is not None and float(text[key]) != expected[key]}
        assert differ == {len(rows)} and text[len(rows)] == "7.038531e-26"


def test_an_answered_value_as_a_condition_finds_the_rows_sql_finds(flow):
    _, _, data = flow
    found = data["found"]
    assert len(found) == 8 * (len(keyed(data["read"])) - 1) + 4
    for what, (status, got, expected) in found.items():
        assert (status, got) == (200, expected), what
    # the value compared is the float the column holds: = 0.1 finds 0.1's row
    assert found["3 = 0.1"][1] == [3]


def test_an_answered_value_sent_back_is_the_stored_float(flow):
    _, _, data = flow
    before = keyed(data["before"])
    answered = keyed(data["read"])
    for key, (status, value) in keyed(data["updates"]).items():
        assert (status, repr(value)) == (200, repr(answered[key])), key
    assert keyed(data["after_updates"]) == before
    for key, (status, value, stored) in keyed(data["creates"]).items():
        assert (status, repr(value), stored) == (200, repr(answered[key]), before[key]), key
