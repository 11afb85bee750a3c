"""Operations that misbehave on purpose: the fuzz suite must report each of them."""

import ctypes
import logging
import time

from fuzz_values import SECRET


def crash_on_deep(value=None):
    if isinstance(value, dict) and value:
        ctypes.string_at(0)  # reads address 0: SIGSEGV
    return value


def hang_on_text(value=None):
    if isinstance(value, str):
        time.sleep(3600)
    return value


def leak_to_log(value=None):
    if isinstance(value, dict):
        logging.getLogger("Ambervale").warning("got %s", value)
    return SECRET
