"""The override check and the package import list of the library."""

import pytest

import varnolt_core.type.var
from varnolt_core._testing import interop_probe as probe


class Inherits(probe.ProbeRouter):
    pass


class Replaces(probe.ProbeRouter):
    @classmethod
    def _part(cls):
        return "replaced"

    async def fetch(self, key):
        return key


def test_a_class_that_inherits_the_operation_is_recognised():
    assert probe.part_is_own(probe.ProbeRouter) == (True, True)
    assert probe.part_is_own(Inherits) == (True, True)


def test_a_class_that_replaces_the_operation_is_not():
    assert probe.part_is_own(Replaces) == (False, False)


def test_the_same_function_rewrapped_on_the_class_is_not_inherited(monkeypatch):
    original = probe.ProbeRouter.__dict__["_part"]
    monkeypatch.setattr(probe.ProbeRouter, "_part", classmethod(original.__func__))
    # the class no longer holds the object we built, though its function is the same
    assert probe.part_is_own(probe.ProbeRouter) == (False, True)
    monkeypatch.undo()
    assert probe.part_is_own(probe.ProbeRouter) == (True, True)


@pytest.mark.parametrize(
    "make, own",
    [
        (lambda: probe.ProbeRouter(tag="x"), True),
        (lambda: Inherits(tag="x"), True),
        (lambda: Replaces(tag="x"), False),
    ],
    ids=["class", "subclass", "override"],
)
def test_instances(make, own):
    obj = make()
    assert probe.fetch_is_own(obj) is own
    obj.fetch = lambda key: key  # shadowed on the instance itself
    assert probe.fetch_is_own(obj) is False


def test_package_imports_hand_out_what_they_list():
    assert probe.import_listed("varnolt_core.type.var") is varnolt_core.type.var


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: probe.import_listed("varnolt_core.type"), "module not in this module's import list: varnolt_core.type"),
        (probe.import_unqualified, "not an absolute name of the package: json"),
    ],
    ids=["unlisted", "outside-the-package"],
)
def test_package_imports_refuse_other_names(call, text):
    with pytest.raises(RuntimeError, match=text):
        call()
