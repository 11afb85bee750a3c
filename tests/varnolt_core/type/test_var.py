import pickle
from typing import TypeVar

import pytest
from sqlmodel import SQLModel

from varnolt_core.type import var

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context


@pytest.mark.parametrize(
    "name, bound",
    [
        ("T", None),
        ("SQLModelDB", SQLModel),
        ("SQLModelCreate", SQLModel),
        ("SQLModelUpdate", SQLModel),
        ("SQLModelResponse", SQLModel),
    ],
)
def test_type_variables(name, bound):
    tv = getattr(var, name)
    assert type(tv) is TypeVar
    assert tv.__name__ == name
    assert tv.__bound__ is bound
    assert tv.__constraints__ == ()
    assert not tv.__covariant__ and not tv.__contravariant__
    assert tv.__module__ == "varnolt_core.type.var"
    assert pickle.loads(pickle.dumps(tv)) is tv


def test_module_holds_only_the_type_variables():
    public = {n for n in vars(var) if not n.startswith("__")}
    assert public == {"T", "SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"}
