# Lazy package (see varnolt_core.lazy_getattr): importing it loads no configuration and
# opens no engine. The account tables' data-source name comes from ``registry``; the
# model registry is handed out with every account table declared in it, so whoever
# brings its metadata into a database (the development start-up check) gets them all.
import importlib

from varnolt_core import lazy_getattr

_TABLE_MODULES = ("entity_table.auth_user", "entity_table.auth_rule")

_submodule = lazy_getattr(__name__, {"get_engine_name": "registry"})


def __getattr__(name):
    if name == "auth_registry":
        for module in _TABLE_MODULES:
            importlib.import_module(f"{__name__}.{module}")
        return importlib.import_module(f"{__name__}.registry").auth_registry
    return _submodule(name)
