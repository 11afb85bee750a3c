# Lazy package: a submodule is imported the first time it is accessed as an
# attribute, so importing the package (or any one module in it) never loads
# configuration, opens engines or pulls in sibling modules as a side effect.
# Every sub-package uses the same module __getattr__, made by lazy_getattr.


def lazy_getattr(package, attributes=None):
    """The module ``__getattr__`` of a lazy package.

    ``attributes`` maps a name to the submodule that defines it (``{"x": "impl"}`` makes
    ``package.x`` mean ``package.impl.x``); any other name is a submodule of ``package``.
    """
    attributes = dict(attributes or {})

    def __getattr__(name):
        if name.startswith("__"):
            raise AttributeError(f"module {package!r} has no attribute {name!r}")
        import importlib

        if name in attributes:
            return getattr(importlib.import_module(f"{package}.{attributes[name]}"), name)
        qualified = f"{package}.{name}"
        try:
            return importlib.import_module(qualified)
        except ModuleNotFoundError as exc:
            if exc.name != qualified:
                raise
        raise AttributeError(f"module {package!r} has no attribute {name!r}")

    return __getattr__


# The names that generated code imports from the package root, each loaded on first use.
__getattr__ = lazy_getattr(
    __name__,
    {
        "SQLModel": "models.entity_base",
        "Field": "sqlmodel_ext.field",
        "Relationship": "models.entity_base",
        "get_primary_id": "models.entity_base",
        "BaseResponse": "models.entity_base",
        "SqlEngine": "engine.sql_engine",
        "RuntimeConfig": "config.runtime_config",
    },
)
