import pytest

from varnolt_core.config import runtime_config
from varnolt_core.config.runtime_config import RuntimeConfig


@pytest.mark.parametrize("operation", [RuntimeConfig.get_sqlmodel_schema, RuntimeConfig.get_controller_schema])
@pytest.mark.parametrize("value, same", [("sales", True), ("", False), (None, False), (0, False), (False, False),
                                        ([1], True)])
def test_schema_names(operation, value, same):
    result = operation(value)
    assert result is (value if same else None)
    assert operation(schema_name=value) is result


def test_engine_name_unchanged():
    name = "Main"
    assert RuntimeConfig.get_engine_name(name, "") is name
    assert RuntimeConfig.get_engine_name(None, "s") is None
    assert RuntimeConfig.get_engine_name(engine_name=3, schema_name=None) == 3


@pytest.mark.parametrize(
    "call",
    [lambda: RuntimeConfig.get_sqlmodel_schema(), lambda: RuntimeConfig.get_controller_schema("a", "b"),
     lambda: RuntimeConfig.get_engine_name("a"), lambda: RuntimeConfig.get_engine_name("a", "b", c=1)],
)
def test_signature_errors(call):
    with pytest.raises(TypeError):
        call()


def test_truth_test_errors_propagate():
    class Odd:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        RuntimeConfig.get_sqlmodel_schema(Odd())


def test_module_contents():
    assert {k for k in vars(runtime_config) if not k.startswith("__")} == {"RuntimeConfig"}
    assert RuntimeConfig.__bases__ == (object,)
