# Lazy package (see varnolt_core.lazy_getattr). The enumeration tables' model registry,
# data-source name and schema name come from ``registry``.
from varnolt_core import lazy_getattr

__getattr__ = lazy_getattr(
    __name__,
    {"enum_registry": "registry", "get_engine_name": "registry", "get_schema_name": "registry"},
)
