"""Start script of the example service.

    python start.py          (examples/run.sh prepares an environment and runs this)

The project root is this directory unless VARNOLT_ROOT names another one; the
configuration is read from <root>/config (VARNOLT_CONFIG_DIR overrides it). Host, port,
worker processes and reload come from the `webapp` section; the server logs at the
configured `environment.logging_level`, so at WARNING or ERROR it writes no line per
request.

A start that fails exits with a non-zero status: 1 for an error in the configuration
(logged in one line that names the file and the key), 3 when the server's workers fail
to start (a data source that can't be reached is one line naming it and its host).
"""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
os.environ.setdefault("VARNOLT_ROOT", str(HERE))
# the example's router package (notebook) is imported by name
sys.path.insert(0, str(HERE))
# the packages examples/generate.py writes (under the project root) are imported by name too
sys.path.insert(1, os.path.join(os.path.abspath(os.environ["VARNOLT_ROOT"]), "generated"))

import uvicorn  # noqa: E402
from uvicorn.config import STARTUP_FAILURE  # noqa: E402
from uvicorn.supervisors import Multiprocess  # noqa: E402

try:
    from varnolt_core.config.host_config import HostConfig  # loads the configuration
except ImportError:
    raise
except Exception:
    if not {"varnolt_core.config.loader", "varnolt_core.config.schemas.host_config"} <= sys.modules.keys():
        raise  # the package itself did not import
    # The configuration failed to load and has been logged in one line (its traceback is
    # at DEBUG on the root logger): the traceback again would bury that line.
    sys.exit(1)

from varnolt_core.app.service_host import Application  # noqa: E402
from varnolt_core.logger.logging_ import logging  # noqa: E402


def create_app():
    """Builds the service; uvicorn calls this once in every worker process."""
    application = Application()

    @application.startup
    def describe(app):
        app.openapi_tags = [{"name": "报表", "description": "示例：仅 admin 角色可访问的统计"}]

    @application.shutdown
    async def farewell():
        logging.info("示例服务已停止")

    application.run()
    return application.fastapi


def main():
    Application._init_print_banner()
    Application._init_environment()
    webapp = HostConfig.webapp
    # the server's own log (a line per request at INFO) follows the configured level; an
    # unknown name falls back to INFO, as the package's logger does
    level = HostConfig.environment.logging_level.upper()
    log_level = level.lower() if level in ("DEBUG", "INFO", "WARNING", "ERROR") else "info"
    # Several workers or reloading need an import string: each process builds its own app.
    options = dict(factory=True, host=webapp.host, port=webapp.port, app_dir=str(HERE), log_level=log_level)
    if webapp.reload:
        uvicorn.run("start:create_app", reload=True, reload_dirs=[str(HERE)], **options)
    elif webapp.workers == 1:
        uvicorn.run("start:create_app", workers=1, **options)  # exits 3 when start-up fails
    else:
        # uvicorn's supervisor stops when a worker fails to start, then returns as after a
        # normal stop: the exit status is given here.
        # (HERE is on sys.path already: app_dir is uvicorn.run's, not the Config's)
        options.pop("app_dir")
        config = uvicorn.Config("start:create_app", workers=webapp.workers, **options)
        supervisor = Multiprocess(config, sockets=[config.bind_socket()])
        supervisor.run()
        if any(process.exitcode == STARTUP_FAILURE for process in supervisor.processes):
            sys.exit(STARTUP_FAILURE)


if __name__ == "__main__":
    main()
