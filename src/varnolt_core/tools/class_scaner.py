"""Finds the module-level instances of a class in a package (router discovery, model registries)."""

from __future__ import annotations

import importlib
import pkgutil
from types import ModuleType
from typing import Any, Callable, Iterator, Optional


class ClassScanner:
    """Walks a package and collects module-level objects of a given class."""

    @classmethod
    def find_classes_instances(
        cls,
        *,
        package_name: str,
        base_class: type,
        predicate: Optional[Callable[[Any], bool]],
    ) -> dict[str, Any]:
        """Every module-level instance of ``base_class`` in the package ``package_name``.

        The package is imported, then each of its modules and sub-packages, depth first
        in name order (modules whose name starts with "_" are private and skipped). The
        result maps "<module>.<attribute>" to the instance, in that order; an instance
        bound in several modules (re-exported) is listed once, under its first name.
        ``predicate``, when given, is called with each instance and keeps those for
        which it returns a true value. Import errors propagate.
        """
        found: dict[str, Any] = {}
        seen: set[int] = set()
        for module in cls._walk(importlib.import_module(package_name)):
            for attribute, value in list(vars(module).items()):
                if not isinstance(value, base_class) or id(value) in seen:
                    continue
                if predicate is not None and not predicate(value):
                    continue
                seen.add(id(value))
                found[f"{module.__name__}.{attribute}"] = value
        return found

    @classmethod
    def _walk(cls, package: ModuleType) -> Iterator[ModuleType]:
        yield package
        path = getattr(package, "__path__", None)
        if path is None:
            return
        for info in pkgutil.iter_modules(path):
            if info.name.startswith("_"):
                continue
            module = importlib.import_module(f"{package.__name__}.{info.name}")
            if info.ispkg:
                yield from cls._walk(module)
            else:
                yield module
