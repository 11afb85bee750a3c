# Lazy package (see varnolt_core.lazy_getattr).
from varnolt_core import lazy_getattr

__getattr__ = lazy_getattr(__name__)
