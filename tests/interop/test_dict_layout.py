"""DictLayout (many mappings with one key list) and SharedKeysReader (attribute dicts read by
place), driven through the test-only probe module."""
import gc
import json
import pickle
import sys
import weakref

import pytest

probe = pytest.importorskip("varnolt_core._testing.interop_probe")


def keys_of(n):
    return [f"field_{i}" for i in range(n)]


@pytest.mark.parametrize(
    "keys",
    [
        keys_of(1),  # the smallest key-sharing layout
        keys_of(5),
        keys_of(20),
        keys_of(29),  # the largest key-sharing layout
        keys_of(30),  # too many keys to share: a cloned combined table
        ["a", 1, (2, 3), "d"],  # keys that are not all strings: a cloned table too
    ],
    ids=["1", "5", "20", "29", "30", "mixed"],
)
def test_rows_equal_plain_dicts_in_order(keys):
    template = dict.fromkeys(keys)
    places = list(range(len(keys)))
    rows = [tuple(f"v{r}.{i}" if i % 2 else r * 100 + i for i in range(len(keys))) for r in range(50)]
    got = probe.build_rows(template, places, rows)
    want = [dict(zip(keys, row)) for row in rows]
    assert got == want
    assert [list(d) for d in got] == [keys] * len(rows)
    assert template == dict.fromkeys(keys), "the template is never written"


def test_values_land_on_their_places_and_later_values_win():
    keys = keys_of(12)
    template = {k: f"t{i}" for i, k in enumerate(keys)}
    # only some places written, out of order, one of them twice
    got = probe.build_rows(template, [7, 2, 7, 11], [("a", "b", "c", "d")])[0]
    want = dict(template, field_7="c", field_2="b", field_11="d")
    assert got == want and list(got) == keys


@pytest.mark.skipif(sys.implementation.name != "cpython" or sys.version_info[:2] != (3, 11),
                    reason="sizes of CPython 3.11's dict layouts")
@pytest.mark.parametrize("n", [1, 5, 11, 29])
def test_key_sharing_rows_carry_only_their_values(n):
    # one pointer per key (and one spare), not a key table, nor room for 30 keys
    keys = keys_of(n)
    row = probe.build_rows(dict.fromkeys(keys), list(range(n)), [tuple(range(n))])[0]
    assert sys.getsizeof(row) <= sys.getsizeof({}) + (n + 1) * 8
    assert sys.getsizeof(row) < sys.getsizeof(dict(zip(keys, range(n))))


def test_place_of_finds_equal_keys_and_reports_absent_ones():
    template = dict.fromkeys(keys_of(15))
    assert probe.place_of(template, "field_9") == 9
    assert probe.place_of(template, "".join(["field_", "9"])) == 9  # equal, not the same object
    assert probe.place_of(template, "field_99") == -1


@pytest.mark.parametrize("n", [5, 20, 31])
def test_made_rows_are_ordinary_independent_dicts(n):
    keys = keys_of(n)
    rows = probe.build_rows(dict.fromkeys(keys), list(range(n)), [tuple(range(n))] * 3)
    first, second, third = rows
    first["children"] = [second]
    first["field_0"] = "changed"
    del second["field_1"]
    third.update(extra=1, more=2)
    assert list(first) == keys + ["children"] and first["children"] == [second]
    assert "field_1" not in second and len(second) == n - 1
    assert third["extra"] == 1 and list(third)[-2:] == ["extra", "more"]
    json.dumps(rows)
    assert pickle.loads(pickle.dumps(rows)) == rows
    # a fresh build from an equal template knows nothing of those changes
    again = probe.build_rows(dict.fromkeys(keys), list(range(n)), [tuple(range(n))])[0]
    assert again == dict(zip(keys, range(n))) and list(again) == keys


@pytest.mark.parametrize("n", [5, 20, 31])
def test_rows_holding_containers_are_seen_by_the_collector(n):
    class Node:
        pass

    keys = keys_of(n)
    node = Node()
    row = probe.build_rows(dict.fromkeys(keys), [0], [(node,)])[0]
    assert gc.is_tracked(row)
    node.row = row  # a cycle only the collector can free
    gone = weakref.ref(node)
    del node, row
    gc.collect()
    assert gone() is None


def test_reading_instance_dicts_by_place():
    class Row:
        def __init__(self, i):
            for k in keys_of(12):
                setattr(self, k, f"{k}={i}")

    names = ["field_3", "field_0", "".join(["field_", "11"])]  # one name only equal to its key
    rows = [Row(i) for i in range(20)]
    got, by_place = probe.read_rows(names, [r.__dict__ for r in rows])
    assert got == [[r.__dict__[n] for n in names] for r in rows]
    if sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 11):
        assert by_place == len(rows) - 1  # the first teaches the table


def test_reader_falls_back_for_missing_changed_and_foreign_dicts():
    class Row:
        def __init__(self, i):
            self.a, self.b, self.c = i, i * 2, i * 3

    class Other:
        def __init__(self, i):
            self.c, self.b, self.a = -i, -2 * i, -3 * i

    rows = [Row(i) for i in range(6)]
    del rows[2].b
    rows[3].__dict__["b"] = "replaced"
    rows[4].__dict__.update(z=1)  # a new key joins the shared table
    dicts = [r.__dict__ for r in rows] + [Other(7).__dict__, {"a": 1, "b": 2}]
    names = ["a", "b"]
    with pytest.raises(KeyError):
        probe.read_rows(names, dicts)  # row 2 lacks "b": read by name, the host's KeyError
    del dicts[2]
    got, _ = probe.read_rows(names, dicts)
    assert got == [[d["a"], d["b"]] for d in dicts]


@pytest.mark.parametrize("n, mixed", [(30, False), (4, True)], ids=["cloned", "mixed"])
def test_a_template_changed_while_rows_are_made_changes_nothing(n, mixed):
    # the layout keeps a template of its own: clearing the caller's dict while rows are made
    # (here from a row's __iter__) neither frees its keys nor changes the rows
    def fresh(i):  # a key only the template holds
        return (i * 1000 + 7,) if mixed and i % 2 else "".join(["field_", str(i)])

    template = {fresh(i): None for i in range(n)}
    keys = [fresh(i) for i in range(n)]  # equal, not the same objects

    class ClearsTheTemplate:
        def __iter__(self):
            template.clear()
            junk = [fresh(i) for i in range(200)]  # takes the memory freed keys would leave
            del junk
            return iter(range(100, 100 + n))

    # first, before any row made holds the keys
    got = probe.build_rows(template, list(range(n)), [ClearsTheTemplate(), tuple(range(n))])
    assert [list(d) for d in got] == [keys] * 2
    assert got[0] == dict(zip(keys, range(100, 100 + n)))
