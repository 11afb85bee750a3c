# Lazy package: a submodule is imported the first time it is accessed as an
# attribute, so importing the package (or any one module in it) never loads
# configuration, opens engines or pulls in sibling modules as a side effect.
# The account tables' model registry and data-source name come from ``registry``.

_FROM_REGISTRY = ("auth_registry", "get_engine_name")


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    if name in _FROM_REGISTRY:
        return getattr(importlib.import_module(f"{__name__}.registry"), name)
    qualified = f"{__name__}.{name}"
    try:
        return importlib.import_module(qualified)
    except ModuleNotFoundError as exc:
        if exc.name != qualified:
            raise
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
