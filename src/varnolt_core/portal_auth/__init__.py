# Lazy package (see varnolt_core.lazy_getattr). The account tables' model registry and
# data-source name come from ``registry``.
from varnolt_core import lazy_getattr

__getattr__ = lazy_getattr(__name__, {"auth_registry": "registry", "get_engine_name": "registry"})
