"""What generated entity modules take from the package root besides the field declaration.

``get_primary_id`` is the default factory of generated primary keys: a 63-bit integer made
of the milliseconds since 2024-01-01 (41 bits), a worker number (10 bits, from the process
id) and a sequence within the millisecond (12 bits). Keys of one process are distinct and
strictly increasing, also when called from many threads at once or when the wall clock
steps back (the last millisecond used is kept and never left behind).
"""

from __future__ import annotations

import os
import threading
import time

from pydantic import ConfigDict
from sqlmodel import Relationship, SQLModel

__all__ = ["SQLModel", "Relationship", "get_primary_id", "BaseResponse"]

_EPOCH_MS = 1_704_067_200_000  # 2024-01-01T00:00:00Z
_SEQUENCE_BITS = 12
_WORKER_BITS = 10
_SEQUENCE_MAX = (1 << _SEQUENCE_BITS) - 1
_WORKER = os.getpid() & ((1 << _WORKER_BITS) - 1)

_lock = threading.Lock()
_last_ms = 0
_sequence = 0


def get_primary_id() -> int:
    """The key value of one new row."""
    global _last_ms, _sequence
    now_ms = time.time_ns() // 1_000_000 - _EPOCH_MS
    with _lock:
        if now_ms > _last_ms:
            _last_ms, _sequence = now_ms, 0
        elif _sequence < _SEQUENCE_MAX:
            _sequence += 1
        else:
            # the millisecond is used up (or the clock stepped back): borrow the next one
            _last_ms, _sequence = _last_ms + 1, 0
        ms, sequence = _last_ms, _sequence
    return (ms << (_WORKER_BITS + _SEQUENCE_BITS)) | (_WORKER << _SEQUENCE_BITS) | sequence


class BaseResponse(SQLModel):
    """Base of generated response models: built from ORM rows by attribute."""

    model_config = ConfigDict(from_attributes=True)
