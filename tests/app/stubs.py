"""Stand-ins for neighbouring modules that this branch may not have yet.

``install()`` puts a minimal module into ``sys.modules`` for each name that cannot be
imported, so ``varnolt_core.app.service_host`` imports; a module that exists is left alone.
Tests replace what they observe through the module globals of service_host anyway.
"""

import importlib
import sys
import types


def _identity_service():
    import bcrypt

    class IdentityService:
        @staticmethod
        def hash_password(password):
            return bcrypt.hashpw(password.encode(), bcrypt.gensalt()).decode()

        @staticmethod
        async def get_current_user():
            return None

        @staticmethod
        def get_permission():
            return None

    return {"IdentityService": IdentityService}


STUBS = {
    "varnolt_core.services.identity_service": _identity_service,
}


def install():
    for name, build in STUBS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            module.__dict__.update(build())
            sys.modules[name] = module
