# Lazy package (see varnolt_core.lazy_getattr): importing it loads no configuration and
# opens no engine. The enumeration tables' data-source and schema names come from
# ``registry``; the model registry is handed out with every enumeration table declared in
# it, so whoever brings its metadata into a database (the development start-up check)
# gets them all.
import importlib

from varnolt_core import lazy_getattr

_TABLE_MODULES = ("entity_table.t_choice_schema", "entity_table.t_choice_field", "entity_table.t_choice_value")

_submodule = lazy_getattr(__name__, {"get_engine_name": "registry", "get_schema_name": "registry"})


def __getattr__(name):
    if name == "enum_registry":
        for module in _TABLE_MODULES:
            importlib.import_module(f"{__name__}.{module}")
        return importlib.import_module(f"{__name__}.registry").enum_registry
    return _submodule(name)
