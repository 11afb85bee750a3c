"""Stand-ins for neighbouring modules that this branch may not have yet.

``install()`` puts a minimal module into ``sys.modules`` for each name that cannot be
imported, so ``varnolt_core.app.service_host`` imports; a module that exists is left alone.
Tests replace what they observe through the module globals of service_host anyway.
"""

import importlib
import sys
import types


def _secure_router():
    from fastapi import APIRouter

    class SecureRouter(APIRouter):
        permission_rules: dict = {}

        def __init__(self, default_role=None, auth_role=None, auth_obj=None, auth_act=None,
                     db_config_name=None, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.default_role = default_role
            self.db_config = db_config_name
            self.data_rules = []

    return {"SecureRouter": SecureRouter}


def _identity_service():
    import bcrypt

    class IdentityService:
        @staticmethod
        def hash_password(password):
            return bcrypt.hashpw(password.encode(), bcrypt.gensalt()).decode()

    return {"IdentityService": IdentityService}


def _policy_service():
    from varnolt_core.logger.logging_ import logging

    class PermissionService:
        async def initialize(self, permission_rules):
            logging.debug("stub initialize")

    return {"PermissionService": PermissionService}


STUBS = {
    "varnolt_core.auth.secure_router": _secure_router,
    "varnolt_core.services.identity_service": _identity_service,
    "varnolt_core.services.policy_service": _policy_service,
}


def install():
    for name, build in STUBS.items():
        try:
            importlib.import_module(name)
        except ImportError:
            module = types.ModuleType(name)
            module.__dict__.update(build())
            sys.modules[name] = module
