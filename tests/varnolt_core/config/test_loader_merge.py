"""Merge rules of ConfigLoader: kinds, mappings, keyed lists, ownership, argument types."""

import copy
import datetime

import pytest

from varnolt_core.config.loader import ConfigLoader


class Text(str):
    pass


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "base, override, merge_key, expected",
    [
        # mappings merge key by key; keys keep their place, new keys go last
        ({"a": 1, "b": {"c": 1}}, {"b": {"d": 2}, "e": 3}, "name", {"a": 1, "b": {"c": 1, "d": 2}, "e": 3}),
        # different kinds: the later value wins whole
        (1, "x", "name", "x"),
        (1, True, "name", True),
        (True, 1, "name", 1),
        ({"s": {"x": 1}}, {"s": None}, "name", {"s": None}),
        ([{"name": "A"}], {"name": "A"}, "name", {"name": "A"}),
        ({"name": "A"}, [1], "name", [1]),
        # equal basic scalars: replaced
        ("a", "b", "name", "b"),
        (False, True, "name", True),
        # keyed lists: one entry per name, shallow update, first-appearance order
        (
            [{"name": "A", "x": 1, "n": {"p": 1}}, {"name": "B"}],
            [{"name": "A", "n": {"q": 2}}, {"name": "C"}, {"name": "B", "y": 2}],
            "name",
            [{"name": "A", "x": 1, "n": {"q": 2}}, {"name": "B", "y": 2}, {"name": "C"}],
        ),
        # an item without the key, or a text item: plain concatenation, duplicates kept
        ([{"name": "A"}], [{"x": 1}, {"name": "A"}], "name", [{"name": "A"}, {"x": 1}, {"name": "A"}]),
        ([{"name": "A"}], ["name"], "name", [{"name": "A"}, "name"]),
        # ... also when the keyless item comes after keyed ones in the first list
        ([{"name": "A"}, {"x": 1}], [{"name": "A", "v": 1}], "name", [{"name": "A"}, {"x": 1}, {"name": "A", "v": 1}]),
        ([{"name": "A"}, 3], [{"name": "A"}], "name", [{"name": "A"}, 3, {"name": "A"}]),
        # mapping subclasses holding the key count as keyed items
        ([Mapping(name="A", v=1)], [{"name": "A", "w": 2}], "name", [{"name": "A", "v": 1, "w": 2}]),
        ([Mapping(x=1)], [{"name": "A"}], "name", [{"x": 1}, {"name": "A"}]),
        (["a"], ["a"], "name", ["a", "a"]),
        # an empty base list: the later list is copied unchanged, equal names included
        ([], [{"name": "A", "v": 1}, {"name": "A", "v": 2}], "name", [{"name": "A", "v": 1}, {"name": "A", "v": 2}]),
        ([{"name": "A", "v": 1}, {"name": "A", "v": 2}], [], "name", [{"name": "A", "v": 1}, {"name": "A", "v": 2}]),
        ([], [], "name", []),
        # an empty key field: concatenation
        ([{"name": "A"}], [{"name": "A"}], "", [{"name": "A"}, {"name": "A"}]),
        # top-level lists merge by the given key, lists inside mappings always by "name"
        ([{"id": 1, "v": 1}], [{"id": 1, "w": 2}], "id", [{"id": 1, "v": 1, "w": 2}]),
        ([{"id": 1, "v": 1}], [{"id": 1, "w": 2}], "name", [{"id": 1, "v": 1}, {"id": 1, "w": 2}]),
        (
            {"l": [{"name": "A", "v": 1}], "k": [{"id": 1}]},
            {"l": [{"name": "A", "w": 2}], "k": [{"id": 1}]},
            "id",
            {"l": [{"name": "A", "v": 1, "w": 2}], "k": [{"id": 1}, {"id": 1}]},
        ),
    ],
)
def test_merge_rules(base, override, merge_key, expected):
    before = copy.deepcopy((base, override))
    result = ConfigLoader._merge(base, override, merge_key)
    assert result == expected
    assert type(result) is type(expected)
    if isinstance(expected, dict):
        assert list(result) == list(expected)
    assert (base, override) == before  # inputs untouched


@pytest.mark.parametrize(
    "base, override, kind",
    [
        (None, None, "NoneType"),
        (1.5, 2.5, "float"),
        (datetime.date(2024, 1, 1), datetime.date(2024, 1, 2), "date"),
        (b"a", b"b", "bytes"),
        ({"a": {1, 2}}, {"a": {3}}, "set"),
    ],
)
def test_merge_unsupported_kinds(base, override, kind):
    with pytest.raises(ValueError) as info:
        ConfigLoader._merge(base, override, "name")
    assert str(info.value) == f"暂不支持yaml的 {kind}、{kind} 合并"


def test_unhashable_key_value():
    with pytest.raises(TypeError):
        ConfigLoader._merge([{"name": {"x": 1}}], [{"name": {"x": 1}}], "name")


def test_ownership():
    shared_list, shared_map, item = [1], {"x": 1}, {"name": "A"}
    base = {"keep": shared_list, "both": {"k": 1}}
    override = {"new": shared_map, "both": {"j": 2}}
    result = ConfigLoader._merge(base, override, "name")
    assert result is not base and result["both"] is not base["both"]
    assert result["keep"] is shared_list and result["new"] is shared_map
    assert ConfigLoader._merge(1, shared_map, "name") is shared_map
    joined = ConfigLoader._merge([item], ["t"], "name")
    assert joined[0] is item
    copied = ConfigLoader._merge_list([], [item], "name")
    assert copied[0] is item and copied is not None
    merged = ConfigLoader._merge_list([item], [{"name": "A", "v": 1}], "name")
    assert merged == [{"name": "A", "v": 1}] and merged[0] is not item and item == {"name": "A"}


def test_merge_list_direct_calls():
    # a key value seen again later updates the entry of its first appearance
    assert ConfigLoader._merge_list([{"k": 1, "a": 1}, {"k": 2}], [{"k": 1, "a": 2}, {"z": 0}], "k") == [
        {"k": 1, "a": 2},
        {"k": 2},
    ]
    # the key field is not type-tested
    assert ConfigLoader._merge_list([{0: "x"}], [{0: "x", "v": 1}], 0) == [{0: "x", "v": 1}]


def test_merge_dicts_default_key_field():
    base = {"l": [{"name": "A", "v": 1}]}
    override = {"l": [{"name": "A", "w": 2}]}
    assert ConfigLoader._merge_dicts(base, override) == {"l": [{"name": "A", "v": 1, "w": 2}]}


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: ConfigLoader._merge(1, 2, None), "merge_key"),
        (lambda: ConfigLoader._merge(1, 2, Text("name")), "merge_key"),
        (lambda: ConfigLoader._merge(1, 2, b"name"), "merge_key"),
        (lambda: ConfigLoader._merge_dicts({}, {}, 1), "key_field"),
        (lambda: ConfigLoader._merge_dicts({}, {}, key_field=None), "key_field"),
        (lambda: ConfigLoader._merge_files({}, key_field=None), "key_field"),
        (lambda: ConfigLoader._merge_files({}, "base.yaml", key_field=Text("name")), "key_field"),
        (lambda: ConfigLoader._merge_files({}, "base.yaml"), "key_field"),
        (lambda: ConfigLoader._merge(1, 2), "merge_key"),
    ],
)
def test_argument_types(call, argument, monkeypatch, tmp_path):
    monkeypatch.setenv("VARNOLT_CONFIG_DIR", str(tmp_path))
    with pytest.raises(TypeError) as info:
        call()
    assert argument in str(info.value)
    assert list(tmp_path.iterdir()) == []  # refused before anything was done


def test_module_globals():
    import collections

    import yaml

    from varnolt_core.config import loader
    from varnolt_core.utils.core_utils import CoreUtil

    names = {k for k in vars(loader) if not k.startswith("__")}
    assert names == {"defaultdict", "yaml", "CoreUtil", "ConfigLoader"}
    assert loader.defaultdict is collections.defaultdict and loader.yaml is yaml
    assert loader.CoreUtil is CoreUtil
    ops = [k for k in vars(ConfigLoader) if not k.startswith("__")]
    # `_layers`, last: the layer files as open() merges them, for the settings module's errors
    assert ops == ["open", "_merge_files", "_merge_dicts", "_merge_list", "_merge", "_layers"]


def test_companions_are_looked_up_on_cls():
    calls = []

    class Sub(ConfigLoader):
        @classmethod
        def _merge_dicts(cls, base, override, key_field="name"):
            calls.append(("dicts", key_field))
            return super()._merge_dicts(base, override, key_field)

        @classmethod
        def _merge_list(cls, list1, list2, key_field):
            calls.append(("list", key_field))
            return ["sub"]

    assert Sub._merge({"l": [{"name": 1}], "s": 1}, {"l": [{"name": 1}], "s": 2}, "id") == {"l": ["sub"], "s": 2}
    assert calls == [("dicts", "name"), ("list", "name")]
    assert ConfigLoader._merge({"l": [{"name": 1}]}, {"l": [{"name": 1, "v": 2}]}, "id") == {"l": [{"name": 1, "v": 2}]}
