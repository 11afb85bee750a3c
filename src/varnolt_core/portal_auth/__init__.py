"""Account package: account and policy-rule tables of the "Auth" data source.

Attributes are resolved lazily so that importing the package opens nothing.
"""

_LAZY = {
    "auth_registry": "varnolt_core.portal_auth.registry",
    "get_engine_name": "varnolt_core.portal_auth.registry",
}


def __getattr__(name):
    module_name = _LAZY.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_LAZY))
