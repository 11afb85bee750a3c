"""The child process of the fuzz suite: drives every operation of one native module.

Run by ``test_fuzz.py`` as ``fuzz_child.main(module, examples)`` in a fresh interpreter
with a configuration of its own. It reports on standard output, one line each:

    @@op <name>            before the examples of an operation
    @@ran <name> calls=N raised=M   after them (M calls ended in an exception)
    @@leak <where> <text>  a value under a credential key reached a log line or the dump
    @@done <count>         every operation ran

A crash ends the process by a signal (the parent reports it with the last "@@op"); a
call that does not return within FUZZ_CALL_TIMEOUT seconds makes faulthandler print
every thread's traceback and exit with status 1.
"""

from __future__ import annotations

import asyncio
import faulthandler
import importlib
import inspect
import logging
import os
import re
import reprlib
import sys
import typing
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Optional

from hypothesis import HealthCheck, Phase, given, seed, settings
from hypothesis import strategies as st

from fuzz_targets import BY_MODULE, Target
from fuzz_values import SECRET, WORDS, pick, plausible, values

CALL_TIMEOUT = float(os.environ.get("FUZZ_CALL_TIMEOUT", "30"))
AWAIT_TIMEOUT = 2.0

_short = reprlib.Repr()
_short.maxlevel = 3
_short.maxstring = 60
_short.maxother = 60


def describe(value: Any) -> str:
    try:
        return _short.repr(value)
    except BaseException:  # noqa: BLE001 - a description must not fail
        return f"<{type(value).__name__}>"


@dataclass
class Op:
    name: str
    func: Callable
    is_method: bool = False  # the first argument is self
    params: Optional[list] = None
    selves: list = field(default_factory=list)


def _signature_params(func) -> Optional[list]:
    try:
        return list(inspect.signature(func).parameters.values())
    except (TypeError, ValueError):
        return _doc_params(func)


def _doc_params(func) -> Optional[list]:
    """The parameters a pybind11 function names on its docstring's first line,
    ``name(arg0: object, arg1: int = 0) -> object``, without their types; None when the
    line has another form (several overloads, say)."""
    doc = getattr(func, "__doc__", None)
    if not isinstance(doc, str):
        return None
    match = re.match(r"\w+\((.*)\) -> ", doc.split("\n", 1)[0])
    if match is None:
        return None
    params = []
    for part in filter(None, (piece.strip() for piece in match.group(1).split(", "))):
        name = re.match(r"\*{0,2}(\w+)", part)
        if name is None or part.startswith("*"):
            return None
        default = None if "=" in part else inspect.Parameter.empty
        # argN: a parameter pybind11 knows by position only
        kind = (inspect.Parameter.POSITIONAL_ONLY if re.fullmatch(r"arg\d+", name.group(1))
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        try:
            params.append(inspect.Parameter(name.group(1), kind, default=default))
        except ValueError:  # a required one after an optional one
            return None
    return params


def _own(value: Any, module_name: str) -> bool:
    try:
        return getattr(value, "__module__", None) == module_name
    except Exception:  # noqa: BLE001
        return False


def discover(module, target: Target) -> list[Op]:
    """Every callable the module defines: functions, classes, and each class's own methods."""
    name = module.__name__
    extra_selves = list(target.instances()) if target.instances else []
    ops: list[Op] = []
    for attr, value in sorted(vars(module).items()):
        if attr.startswith("__"):
            continue
        if isinstance(value, type):
            if not _own(value, name):
                continue
            ops.append(Op(f"{attr}()", value, params=_signature_params(value)))
            selves = [v for v in vars(module).values() if isinstance(v, value)]
            selves += [v for v in extra_selves if isinstance(v, value)]
            try:
                selves.append(value())
            except Exception:  # noqa: BLE001 - not constructible without arguments
                pass
            for method, raw in list(vars(value).items()):
                func = raw.__func__ if isinstance(raw, (classmethod, staticmethod)) else raw
                if not callable(func) or not _own(func, name):
                    continue
                bound = getattr(value, method)
                is_method = not isinstance(raw, (classmethod, staticmethod))
                ops.append(Op(f"{attr}.{method}", bound, is_method=is_method,
                              params=_signature_params(bound), selves=selves))
        elif callable(value) and _own(value, name):
            ops.append(Op(attr, value, params=_signature_params(value)))
    return [op for op in ops if op.name not in target.skip]


_SIMPLE_TYPES = {
    int: st.one_of(st.integers(-2, 1000), st.integers()),
    str: st.one_of(st.sampled_from(WORDS), st.text(max_size=20)),
    bool: st.booleans(),
    float: st.floats(),
}


def hint_for(annotation: Any, domain: list) -> Optional[st.SearchStrategy]:
    """A strategy of values of an annotated type (int, str, Optional[...], a domain class)."""
    if annotation is inspect.Parameter.empty or annotation is Any:
        return None
    if annotation in _SIMPLE_TYPES:
        # the module's own values of that type too (tokens, hashes, route templates)
        own = [v for v in domain if type(v) is annotation]
        return st.one_of(_SIMPLE_TYPES[annotation], pick(own)) if own else _SIMPLE_TYPES[annotation]
    if typing.get_origin(annotation) is typing.Union:
        options = [hint_for(arg, domain) for arg in typing.get_args(annotation)]
        options = [o for o in options if o is not None]
        return st.one_of(st.none(), *options) if options else None
    if typing.get_origin(annotation) is type:
        classes = [v for v in domain if isinstance(v, type)]
        return pick(classes) if classes else None
    if isinstance(annotation, type):
        if annotation is type(None):
            return st.none()
        matching = [v for v in domain if isinstance(v, annotation)]
        return pick(matching) if matching else None
    return None


class Draw:
    """Draws arguments: two in three look like what operations expect (the annotated type,
    or a plausible value), the rest is anything."""

    def __init__(self, data, likely, anything):
        self.data, self.likely, self.anything = data, likely, anything

    def __call__(self, label: str, hint: Optional[st.SearchStrategy] = None) -> Any:
        strategy = (hint or self.likely) if self.data.draw(st.integers(0, 2), label="kind") else self.anything
        return self.data.draw(strategy, label=label)

    def some(self, label: str, max_size: int) -> list:
        return [self(label) for _ in range(self.data.draw(st.integers(0, max_size), label="count"))]


def draw_call(data, op: Op, likely, anything, domain: list) -> tuple[list, dict]:
    """Arguments for one call, fitted to the signature or not."""
    value = Draw(data, likely, anything)
    args: list = []
    kwargs: dict = {}
    params = op.params
    if op.is_method:
        if op.selves and data.draw(st.integers(0, 3), label="self kind") > 0:
            args.append(data.draw(pick(op.selves), label="self"))
        else:
            args.append(value("self"))
        params = params[1:] if params else params
    if params is not None and data.draw(st.integers(0, 3), label="fit the signature") > 0:
        positional = True
        for p in params:
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD):
                optional = p.default is not p.empty
                if optional and data.draw(st.integers(0, 2), label="omit") == 0:
                    positional = False
                    continue
                hint = hint_for(p.annotation, domain)
                if hint is None and p.name.endswith("class"):
                    hint = hint_for(type[Any], domain)
                if positional or p.kind == p.POSITIONAL_ONLY:
                    args.append(value(p.name, hint))
                else:
                    kwargs[p.name] = value(p.name, hint)
            elif p.kind == p.VAR_POSITIONAL:
                args.extend(value.some(p.name, 3))
            elif p.kind == p.KEYWORD_ONLY:
                if p.default is p.empty or data.draw(st.booleans(), label="pass " + p.name):
                    kwargs[p.name] = value(p.name, hint_for(p.annotation, domain))
            elif p.kind == p.VAR_KEYWORD:
                for _ in range(data.draw(st.integers(0, 2), label="count")):
                    kwargs[data.draw(st.text(max_size=4), label="keyword")] = value(p.name)
    else:
        args.extend(value.some("args", 4))
        names = [p.name for p in params or ()] + ["x", "self", "cls"]
        for _ in range(data.draw(st.integers(0, 3), label="count")):
            kwargs[data.draw(st.sampled_from(names), label="keyword")] = value("kwargs")
    return args, kwargs


async def _await(awaitable):
    return await awaitable


async def _drain(agen, limit=3):
    count = 0
    try:
        async for _ in agen:
            count += 1
            if count >= limit:
                break
    finally:
        closer = getattr(agen, "aclose", None)
        if closer is not None:
            await closer()


class Runner:
    def __init__(self, target: Target, module):
        self.target = target
        self.module = module
        self.loop = asyncio.new_event_loop()
        self.dump = Path(os.environ["VARNOLT_CONFIG_DIR"]) / "environment.yaml"
        self.current = ""
        self.call_text = ""
        self.calls = 0
        self.raised = 0

    # -- the checks ------------------------------------------------------------------------

    def leak(self, where: str, text: str) -> None:
        print(f"@@leak {where} in {self.current}: {self.call_text} -> {text[:300]!r}", flush=True)
        os._exit(3)

    def watch_logs(self) -> None:
        runner = self

        class SecretFilter(logging.Filter):
            def filter(self, record):
                try:
                    text = record.getMessage()
                except Exception:  # noqa: BLE001
                    text = str(record.msg)
                if SECRET in text:
                    runner.leak(f"log line of {record.name}", text)
                return True

        names = ["root"] if self.target.echoes_arguments else ["root", "Ambervale"]
        for logger_name in names:
            logging.getLogger(None if logger_name == "root" else logger_name).addFilter(SecretFilter())

    def check_dump(self) -> None:
        try:
            data = self.dump.read_bytes()
        except OSError:
            return
        if SECRET.encode() in data:
            self.leak("environment.yaml", data.decode("utf-8", "replace"))

    # -- one call --------------------------------------------------------------------------

    def settle(self, result: Any) -> None:
        """Awaits, drains and renders what an operation returned."""
        if self.loop.is_closed():
            self.loop = asyncio.new_event_loop()
        if inspect.isawaitable(result):
            result = self.loop.run_until_complete(asyncio.wait_for(_await(result), AWAIT_TIMEOUT))
        elif hasattr(type(result), "__anext__"):
            self.loop.run_until_complete(asyncio.wait_for(_drain(result), AWAIT_TIMEOUT))
        repr(result)
        str(result)

    def call(self, op: Op, args: list, kwargs: dict) -> None:
        self.call_text = f"{op.name}(*{describe(args)}, **{describe(kwargs)})"
        self.calls += 1
        faulthandler.dump_traceback_later(CALL_TIMEOUT, exit=True)
        try:
            try:
                self.settle(op.func(*args, **kwargs))
            except (Exception, asyncio.CancelledError) as error:  # noqa: BLE001 - errors are fine
                self.raised += 1
                try:
                    str(error)
                    repr(error)
                except Exception:  # noqa: BLE001
                    pass
        finally:
            faulthandler.cancel_dump_traceback_later()
        self.check_dump()

    def run(self, op: Op, likely, anything, examples: int, seed_value: Optional[int]) -> None:
        self.current = op.name
        self.calls = self.raised = 0

        @settings(max_examples=examples, deadline=None, database=None, derandomize=seed_value is None,
                  phases=[Phase.explicit, Phase.generate], suppress_health_check=list(HealthCheck),
                  report_multiple_bugs=False)
        @given(st.data())
        def example(data):
            args, kwargs = draw_call(data, op, likely, anything, self.domain)
            self.call(op, args, kwargs)

        if seed_value is not None:
            example = seed(seed_value)(example)
        example()
        print(f"@@ran {op.name} calls={self.calls} raised={self.raised}", flush=True)


def main(module_name: str, examples: int, only: Optional[str] = None) -> None:
    faulthandler.enable()
    warnings.simplefilter("ignore")
    target = BY_MODULE[module_name]
    module = importlib.import_module(module_name)
    seed_text = os.environ.get("VARNOLT_FUZZ_SEED")
    domain = list(target.domain()) if target.domain else []
    strategies = list(target.strategies()) if target.strategies else []
    anything = values(domain, strategies)
    likely = plausible(domain, strategies)
    runner = Runner(target, module)
    runner.domain = domain
    runner.watch_logs()
    ops = [op for op in discover(module, target) if only is None or op.name == only]
    for op in ops:
        print(f"@@op {op.name}", flush=True)
        runner.run(op, likely, anything, examples, int(seed_text) if seed_text else None)
    print(f"@@done {len(ops)}", flush=True)
    sys.stdout.flush()
