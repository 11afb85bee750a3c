# Lazy package: a submodule is imported the first time it is accessed as an
# attribute, so importing the package (or any one module in it) never loads
# configuration, opens engines or pulls in sibling modules as a side effect.


def __getattr__(name):
    if name.startswith("__"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    qualified = f"{__name__}.{name}"
    try:
        return importlib.import_module(qualified)
    except ModuleNotFoundError as exc:
        if exc.name != qualified:
            raise
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
