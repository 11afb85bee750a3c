"""Start script of the example service.

    python start.py          (examples/run.sh prepares an environment and runs this)

The project root is this directory unless VARNOLT_ROOT names another one; the
configuration is read from <root>/config (VARNOLT_CONFIG_DIR overrides it). Host, port,
worker processes and reload come from the `webapp` section; the server logs at the
configured `environment.logging_level`, so at WARNING or ERROR it writes no line per
request.

The application is built here first, once, so that a mistake in it (a `routers` entry that
can't be imported, a data-source URL the engine can't use, a missing policy model) stops the
start before any worker does. With several workers, this process also does the start-up work
(tables and administrators in development mode, the policy) once, before it starts them,
and tells them so through VARNOLT_SERVICE_START: a worker, also one that replaces a worker
that died, then loads the stored policy and writes nothing. A worker that dies before it
serves during the first start ends the service instead of being started again; once the
service has served, a worker that dies is replaced, and a replacement that can't start (a
data source down) is started again after a growing pause while the others serve.

The listening address (webapp.host, webapp.port) is bound first, before the application is
built and before any start-up work, and the sockets are handed to the server (to every
worker): an address in use or that can't be bound stops the start with nothing made or
changed, and nothing can take the address between that check and the serving.

A start that fails exits with a non-zero status after one line that says why (its
traceback at DEBUG): 1 for an error in the configuration, in the listening address or in
building the application (the line names the file, the key and the value), 3 when the
start-up work fails (a data source that can't be reached is one line naming it and its
host).
"""

import asyncio
import logging as std_logging
import os
import sys
import time
import uuid
from pathlib import Path

HERE = Path(__file__).resolve().parent
os.environ.setdefault("VARNOLT_ROOT", str(HERE))
# the example's router package (notebook) is imported by name
sys.path.insert(0, str(HERE))
# the packages examples/generate.py writes (under the project root) are imported by name too
sys.path.insert(1, os.path.join(os.path.abspath(os.environ["VARNOLT_ROOT"]), "generated"))

import uvicorn  # noqa: E402
from uvicorn.config import STARTUP_FAILURE  # noqa: E402
from uvicorn.supervisors import ChangeReload  # noqa: E402
from uvicorn.supervisors.multiprocess import Multiprocess, Process  # noqa: E402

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

from varnolt_core.app.http_edge import open_listeners  # noqa: E402
from varnolt_core.app.service_host import Application  # noqa: E402
from varnolt_core.logger.logging_ import logging  # noqa: E402

# Set, for the workers of one start of the service, once its start-up work is done.
SERVICE_START = "VARNOLT_SERVICE_START"
BUILD_FAILURE = 1
uvicorn_logger = std_logging.getLogger("uvicorn.error")


def report(error: BaseException, what: str) -> None:
    """The one line that says why the start failed; the traceback at DEBUG."""
    logging.error(Application.describe_failure(error))
    logging.debug(f"Traceback of the failed {what}:", exc_info=(type(error), error, error.__traceback__))


def build(prepared: bool) -> Application:
    application = Application(prepared=prepared)

    @application.startup
    def describe(app):
        app.openapi_tags = [{"name": "报表", "description": "示例：仅 admin 角色可访问的统计"}]

    @application.shutdown
    async def farewell():
        logging.info("示例服务已停止")

    application.run()
    return application


def create_app():
    """Builds the service in a worker process (uvicorn calls this once in each)."""
    try:
        return build(prepared=bool(os.environ.get(SERVICE_START))).fastapi
    except Exception as error:
        report(error, "build of the application")
        sys.exit(BUILD_FAILURE)


async def prepare(application: Application) -> None:
    """The start-up work of the service, once; the connections it used are closed after."""
    try:
        await application.prepare()
    finally:
        await application._unload_engine()


class Supervisor(Multiprocess):
    """uvicorn's supervisor, but with two rules for a worker that dies before it serves (its
    application failed to build or to start):

    - during the first start of the service it ends the service instead of being started
      again and again (the mistake would repeat in every worker);
    - once every worker of the first start has served, it replaces a worker that died: a
      data source down for a while must not end a service that has served, so the
      replacement is started again after a pause (1 s, doubling to at most 30 s) while the
      other workers go on serving, until it serves.

    A worker that dies while serving is replaced at once, as uvicorn does. The pauses are
    kept as due times, never slept: a stop signal ends the service at once."""

    FIRST_PAUSE = 1.0
    LONGEST_PAUSE = 30.0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.serving: set[int] = set()
        self.served = False  # every worker of the first start has served
        self.failure: int | None = None
        self.pauses: dict[int, float] = {}  # slot -> the pause after its last failed start
        self.due: dict[int, float] = {}  # slot -> when its next start is due (monotonic)

    def replace(self, index: int) -> None:
        self.serving.discard(self.processes[index].pid)  # a pid the system may hand out again
        replacement = Process(self.config, self.sockets)
        replacement.start()
        self.processes[index] = replacement

    def keep_subprocess_alive(self) -> None:
        if self.should_exit.is_set():
            return
        for index, process in enumerate(self.processes):
            if index in self.due:
                if process.exitcode is None:  # the slot was filled meanwhile (SIGHUP's restart)
                    del self.due[index]
                elif time.monotonic() < self.due[index]:
                    continue
                else:
                    del self.due[index]
                    self.replace(index)
                    continue
            if process.pid not in self.serving:
                if process.exitcode is None:
                    if process.is_ready(timeout=0.2):
                        self.serving.add(process.pid)
                        self.pauses.pop(index, None)
                        if not self.served and all(p.pid in self.serving for p in self.processes):
                            self.served = True
                            uvicorn_logger.info(f"All {len(self.processes)} child processes are serving.")
                    continue
                if self.served:
                    # a replacement that could not start: tried again after a growing pause
                    process.kill()  # exited already: this closes its pipes
                    process.join()
                    pause = self.FIRST_PAUSE
                    if index in self.pauses:
                        pause = min(self.pauses[index] * 2, self.LONGEST_PAUSE)
                    self.pauses[index] = pause
                    self.due[index] = time.monotonic() + pause
                    uvicorn_logger.warning(f"Child process [{process.pid}] failed to start (exit status "
                                           f"{process.exitcode}); starting another in {pause:g} s.")
                    continue
                # First start: a worker that exits with the status of a failed build or start
                # ends the service; one killed by a signal is replaced.
                if process.exitcode in (BUILD_FAILURE, STARTUP_FAILURE):
                    self.failure = process.exitcode
                    uvicorn_logger.error(f"Child process [{process.pid}] failed to start, stopping the parent process.")
                    self.should_exit.set()
                    return
            elif process.is_alive(timeout=self.config.timeout_worker_healthcheck):
                continue
            # dead or hung: replaced, as uvicorn does
            process.kill()
            process.join()
            if self.should_exit.is_set():
                return
            uvicorn_logger.info(f"Child process [{process.pid}] died")
            self.replace(index)

    def handle_ttou(self) -> None:
        super().handle_ttou()
        # the slot taken away has no pause or due start left
        for waiting in (self.pauses, self.due):
            for index in [index for index in waiting if index >= len(self.processes)]:
                del waiting[index]


def say_where(config: uvicorn.Config) -> None:
    """uvicorn's line of the address it serves on, which it says only when it binds it."""
    address = "%s://[%s]:%d" if ":" in config.host else "%s://%s:%d"
    uvicorn_logger.info(f"Uvicorn running on {address} (Press CTRL+C to quit)",
                        "https" if config.is_ssl else "http", config.host, config.port)


class Server(uvicorn.Server):
    """The one process that serves, on sockets bound before it: it says where once its
    start-up is complete, as uvicorn does when it binds the address itself."""

    async def startup(self, sockets=None):
        await super().startup(sockets=sockets)
        if self.started:
            say_where(self.config)


def main():
    Application._init_print_banner()
    Application._init_environment()
    webapp = HostConfig.webapp
    # the server's own log (a line per request at INFO) follows the configured level; an
    # unknown name falls back to INFO, as the package's logger does
    level = HostConfig.environment.logging_level.upper()
    log_level = level.lower() if level in ("DEBUG", "INFO", "WARNING", "ERROR") else "info"
    options = dict(host=webapp.host, port=webapp.port, log_level=log_level)
    # The address first: taken or unusable, the start stops before anything is built, made
    # or changed; bound, it is the server's (every worker's) until the service ends.
    try:
        sockets = open_listeners()
    except OSError as error:
        report(error, "bind of the listening address")
        sys.exit(BUILD_FAILURE)
    if webapp.reload:
        # the reloader's process builds the application anew after every change
        config = uvicorn.Config("start:create_app", factory=True, reload=True, reload_dirs=[str(HERE)], **options)
        say_where(config)
        try:
            ChangeReload(config, target=uvicorn.Server(config).run, sockets=sockets).run()
        except KeyboardInterrupt:
            pass
        return
    try:
        application = build(prepared=False)
    except Exception as error:
        report(error, "build of the application")
        sys.exit(BUILD_FAILURE)
    if webapp.workers == 1:
        # this process serves: the lifespan does the start-up work; exits 3 when it fails
        server = Server(uvicorn.Config(application.fastapi, **options))
        try:
            server.run(sockets=sockets)
        except KeyboardInterrupt:
            pass
        if not server.started:
            sys.exit(STARTUP_FAILURE)
        return
    try:
        asyncio.run(prepare(application))
    except Exception as error:
        report(error, "start-up work")
        sys.exit(STARTUP_FAILURE)
    os.environ[SERVICE_START] = uuid.uuid4().hex
    # Several workers need an import string: each process builds its own application.
    # (HERE is on sys.path already, and the workers inherit it)
    config = uvicorn.Config("start:create_app", factory=True, workers=webapp.workers, **options)
    say_where(config)
    supervisor = Supervisor(config, sockets=sockets)
    supervisor.run()
    if supervisor.failure is not None:
        sys.exit(STARTUP_FAILURE if supervisor.failure == STARTUP_FAILURE else BUILD_FAILURE)


if __name__ == "__main__":
    main()
