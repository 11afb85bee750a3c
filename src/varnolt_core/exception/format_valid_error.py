"""Client-facing details of request and model validation errors.

Each error entry becomes ``{"loc": [...], "msg": ..., "type": ...}``. The
input value and the validator context are left out: the input can be a
password and the context can hold objects that do not render as JSON. At most
``MAX_ENTRIES`` entries are listed, and a text of ``loc`` (which may be a key the
caller sent, in a mapping field) is shortened as refusals quote a caller's value
(``shown_value``), so a hostile body cannot make a huge answer.
"""

from itertools import islice
from typing import Any, Dict, Iterable, List

from fastapi.exceptions import RequestValidationError
from pydantic import ValidationError

from varnolt_core.exception.error_types import shown_value


MAX_ENTRIES = 20


def _entries(errors: Iterable[Any]) -> List[Dict[str, Any]]:
    entries = []
    for err in islice(errors, MAX_ENTRIES):
        loc = err.get("loc", ())
        if isinstance(loc, (str, int)):
            loc = (loc,)
        entries.append(
            {
                "loc": [part if isinstance(part, int) else shown_value(str(part)) for part in loc],
                "msg": str(err.get("msg", "")),
                "type": str(err.get("type", "")),
            }
        )
    return entries


def format_request_validation_error(exc: RequestValidationError) -> List[Dict[str, Any]]:
    return _entries(exc.errors())


def format_pydantic_validation_error(exc: ValidationError) -> List[Dict[str, Any]]:
    return _entries(exc.errors(include_url=False, include_context=False, include_input=False))
