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
            self.auth_obj = auth_obj
            self.db_config = db_config_name
            self.data_rules = []

        def api_route(self, path, *, auth=True, auth_role=None, auth_obj=None, auth_act=None, **kwargs):
            # grants only; no guards (the real router attaches them)
            if auth_obj:
                self.auth_obj = auth_obj
            if auth and self.default_role and self.auth_obj and auth_act:
                acts = SecureRouter.permission_rules.setdefault(self.default_role, {}).setdefault(
                    self.auth_obj, [])
                if auth_act not in acts:
                    acts.append(auth_act)
            return super().api_route(path, **kwargs)

        def get(self, path, **kwargs):
            return self.api_route(path, methods=["GET"], **kwargs)

        def post(self, path, **kwargs):
            return self.api_route(path, methods=["POST"], **kwargs)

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
