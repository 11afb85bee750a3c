"""Function-like callables, argument rules, classes, singletons and exception helpers."""
import inspect
import threading

import pytest
from fastapi import APIRouter

from varnolt_core._testing import interop_probe as probe


class Text(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("a", True, {}, []), {}, "typed() argument 'count' must be int, not bool"),
        ((Text("a"), 1, {}, []), {}, "typed() argument 'name' must be str, not Text"),
        ((None, 1, {}, []), {}, "typed() argument 'name' must be str, not NoneType"),
        (("a", 1, [], []), {}, "typed() argument 'data' must be dict, not list"),
        (("a", 1, {}, ()), {}, "typed() argument 'items' must be list, not tuple"),
        (("a", 1, {}, []), {"opt": 3}, "typed() argument 'opt' must be str or None, not int"),
        (("a", 1, {}, [], "x"), {}, "typed() takes 4 positional arguments but 5 were given"),
        (("a", 1, {}, []), {"bad": 1}, "typed() got an unexpected keyword argument 'bad'"),
        (("a",), {}, "typed() missing 3 required positional arguments: 'count', 'data', and 'items'"),
        (("a", 1, {}), {"name": "b", "items": []}, "typed() got multiple values for argument 'name'"),
    ],
)
def test_argument_refusals(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.typed(*args, **kwargs)
    assert str(info.value) == message


def test_arguments_accepted_by_position_and_keyword():
    assert probe.typed("a", 1, {}, [], opt=None) == ("a", 1, {}, [], None)
    assert probe.typed(items=[1], data={}, count=2, name="n", opt="o") == ("n", 2, {}, [1], "o")


def test_coroutine_function_refuses_before_a_coroutine_exists(recwarn):
    with pytest.raises(TypeError, match="must be int, not bool"):
        probe.add_later(True, 1)
    import gc

    gc.collect()
    assert not [w for w in recwarn if "never awaited" in str(w.message)]


def test_function_looks_like_a_function():
    f = probe.add_later
    assert f.__name__ == "add_later"
    assert f.__qualname__ == "add_later"
    assert f.__module__ == "varnolt_core._testing.interop_probe"
    assert f.__doc__ == "Adds after a tick."
    assert f.__globals__ is vars(probe)
    assert str(inspect.signature(probe.typed)) == "(name, count, data, items, *, opt=None)"
    assert probe.typed.__kwdefaults__ == {"opt": None}
    assert inspect.isroutine(f)


def test_class_on_python_base_with_every_method_kind():
    router = probe.ProbeRouter(tag="x")
    assert isinstance(router, APIRouter)
    assert router.prefix == "/x"  # base __init__ ran
    assert probe.ProbeRouter.__module__ == "varnolt_core._testing.interop_probe"
    assert probe.ProbeRouter.__doc__ == "A router built in C++."
    assert probe.ProbeRouter.describe() == "ProbeRouter:base"
    assert probe.ProbeRouter.double(4) == 8
    assert str(inspect.signature(router.fetch)) == "(key)"
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'tag'"):
        probe.ProbeRouter()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        probe.ProbeRouter("x")
    assert all("pybind11" not in c.__module__ for c in probe.ProbeRouter.__mro__)


def test_async_method_and_subclass_override_reached_from_cpp():
    import asyncio

    class Sub(probe.ProbeRouter):
        @classmethod
        def _part(cls):
            return "sub"

    assert Sub.describe() == "Sub:sub"
    assert asyncio.run(Sub(tag="t").fetch(3)) == ("t", 3)


def test_exception_class():
    err = probe.ProbeError(code=3, message="bad")
    assert isinstance(err, Exception) and str(err) == "bad" and err.code == 3

    class Mine(probe.ProbeError):
        pass

    with pytest.raises(probe.ProbeError):
        raise Mine(code=1, message="m")
    with pytest.raises(TypeError):
        probe.ProbeError(3, "bad")


def test_singleton_eight_threads_one_instance_one_load():
    results = []
    barrier = threading.Barrier(8)

    def construct():
        barrier.wait()
        results.append(probe.ProbeSingleton())

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert len(results) == 8
    assert all(r is results[0] for r in results)
    assert probe.ProbeSingleton.loads == 1
    assert probe.ProbeSingleton._instance is results[0]


def test_raise_from_and_ordinary_errors():
    cause = ValueError("root")
    with pytest.raises(KeyError) as info:
        probe.raise_chained("k", cause)
    assert info.value.__cause__ is cause
    # Only exceptions may become a cause: anything else in that slot would crash the
    # interpreter once another exception is chained onto it.
    for not_an_exception in (1, "text", None, ValueError):
        with pytest.raises(TypeError, match="exception causes must derive from BaseException"):
            probe.raise_chained("k", not_an_exception)

    def fail_ordinary():
        raise LookupError("x")

    def interrupt():
        raise KeyboardInterrupt

    kind, exc = probe.catch_ordinary(fail_ordinary)
    assert kind == "caught" and isinstance(exc, LookupError)
    with pytest.raises(KeyboardInterrupt):
        probe.catch_ordinary(interrupt)
