"""ChoiceService.resolve_field with the platform LabelEnum and resolve_enum_field."""
from collections import OrderedDict

import pytest

from varnolt_core.enum.label_enum import LabelEnum
from varnolt_core.enum.resolve_enum import resolve_enum_field
from varnolt_core.services import choice_service
from varnolt_core.services.choice_service import ChoiceService


class Status(LabelEnum):
    DRAFT = (0, "草稿")
    ACTIVE = (1, "启用")
    CLOSED = 2


@pytest.mark.parametrize(
    "raw, member",
    [(1, Status.ACTIVE), ("1", Status.ACTIVE), ("ACTIVE", Status.ACTIVE), ("草稿", Status.DRAFT),
     (Status.CLOSED, Status.CLOSED), ("CLOSED", Status.CLOSED), (0, Status.DRAFT)],
)
def test_resolves_value_name_and_label(raw, member):
    data = {"status": raw, "other": "kept"}
    assert ChoiceService.resolve_field(data, "status", Status) is None
    assert data == {"status": member, "other": "kept"}
    assert data["status"] is member


@pytest.mark.parametrize("raw", [True, False, "1.0", 1.5])
def test_near_misses_are_refused(raw):
    # True == 1 and False == 0 in Python, yet a flag is no status
    with pytest.raises(ValueError):
        resolve_enum_field({"status": raw}, "status", Status)


def test_label_defaults_to_the_member_name():
    assert (Status.ACTIVE.label, Status.CLOSED.label, Status.ACTIVE.value) == ("启用", "CLOSED", 1)


@pytest.mark.parametrize("data", [{}, {"status": None}])
def test_absent_or_empty_values_stay(data):
    before = dict(data)
    ChoiceService.resolve_field(data=data, field_name="status", enum_cls=Status)
    assert data == before


def test_unknown_value_raises_from_the_utility():
    data = {"status": "gone"}
    with pytest.raises(ValueError, match="'gone' is not a valid Status"):
        ChoiceService.resolve_field(data, "status", Status)
    assert data == {"status": "gone"}


@pytest.mark.parametrize(
    "data, field_name, text",
    [
        (OrderedDict(status=1), "status", "argument 'data' must be dict, not collections.OrderedDict"),
        (None, "status", "argument 'data' must be dict, not NoneType"),
        ({"status": 1}, None, "argument 'field_name' must be str, not NoneType"),
    ],
)
def test_argument_types_are_exact(monkeypatch, data, field_name, text):
    calls = []
    monkeypatch.setattr(choice_service, "resolve_enum_field", lambda *a: calls.append(a))
    with pytest.raises(TypeError, match=text):
        ChoiceService.resolve_field(data, field_name, Status)
    assert calls == []
    assert data is None or data["status"] == 1


def test_delegates_positionally_and_ignores_the_result(monkeypatch):
    calls = []
    monkeypatch.setattr(choice_service, "resolve_enum_field", lambda *a, **k: calls.append((a, k)) or "ignored")
    data = {"status": 1}
    assert ChoiceService.resolve_field(data, field_name="status", enum_cls=Status) is None
    assert calls == [((data, "status", Status), {})]


@pytest.mark.parametrize(
    "args, kwargs",
    [(({},), {}), (({}, "a", Status, 1), {}), (({}, "a", Status), {"colour": 1})],
)
def test_argument_count_and_names(args, kwargs):
    with pytest.raises(TypeError):
        ChoiceService.resolve_field(*args, **kwargs)
