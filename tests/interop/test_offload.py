"""offload: CPU-bound calls on one bounded pool shared by every module of the process."""

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap
import threading

from varnolt_core._testing import interop_probe as probe

marker = contextvars.ContextVar("marker", default="unset")


def test_the_pool_is_half_the_usable_cores_and_one_per_process():
    pool = probe.offload_pool()
    assert pool is probe.offload_pool()
    assert pool._max_workers == max(1, len(os.sched_getaffinity(0)) // 2)


def test_calls_run_on_the_pool_in_a_copy_of_the_callers_context():
    import varnolt_core.services.identity_service as identity  # another module, its own copy of the library

    def seen(suffix):
        return threading.current_thread(), marker.get() + suffix

    async def main():
        marker.set("caller")
        return await probe.offload_thread_name(), await identity.offload(seen, "!")

    name, (thread, value) = asyncio.run(main())
    assert name.startswith("varnolt-cpu")
    assert thread in probe.offload_pool()._threads and thread is not threading.main_thread()
    assert value == "caller!"


def test_a_forked_child_gets_a_pool_of_its_own():
    code = textwrap.dedent("""
        import asyncio, os
        from varnolt_core._testing import interop_probe as probe
        parent = probe.offload_pool()
        asyncio.run(probe.offload_thread_name())
        pid = os.fork()
        if pid == 0:
            child = probe.offload_pool()
            name = asyncio.run(probe.offload_thread_name())
            os._exit(0 if child is not parent and name.startswith("varnolt-cpu") else 3)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "0"
