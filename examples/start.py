"""Start script of the example service.

    python start.py          (examples/run.sh prepares an environment and runs this)

The project root is this directory unless VARNOLT_ROOT names another one; the
configuration is read from <root>/config (VARNOLT_CONFIG_DIR overrides it). Host, port,
worker processes and reload come from the `webapp` section; the server logs at the
configured `environment.logging_level`, so at WARNING or ERROR it writes no line per
request.
"""

import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
os.environ.setdefault("VARNOLT_ROOT", str(HERE))
# the example's router package (notebook) is imported by name
sys.path.insert(0, str(HERE))

import uvicorn  # noqa: E402

from varnolt_core.app.service_host import Application  # noqa: E402
from varnolt_core.config.host_config import HostConfig  # noqa: E402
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
    uvicorn.run(
        "start:create_app",
        factory=True,
        host=webapp.host,
        port=webapp.port,
        workers=None if webapp.reload else webapp.workers,
        reload=webapp.reload,
        reload_dirs=[str(HERE)] if webapp.reload else None,
        app_dir=str(HERE),
        log_level=log_level,
    )


if __name__ == "__main__":
    main()
