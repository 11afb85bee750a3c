import contextvars
import inspect

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """Run every synchronous test in an empty context, so the user stored by one test is
    never seen by the next (and "nothing stored" really means nothing). Asynchronous tests
    already run in a task with its own copy of the (untouched) main context."""
    func = pyfuncitem.obj
    if inspect.iscoroutinefunction(func):
        return None
    kwargs = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    contextvars.Context().run(func, **kwargs)
    return True
