"""Values the fuzz suite calls native operations with.

``values()`` is the one strategy for every argument: scalars of every kind (huge
integers, NaN, texts with lone surrogates, huge texts, bytes), nested containers of
them, prebuilt hostile structures (100,000 levels deep, containing themselves, objects
whose dunders raise), values that hold a credential (``SECRET`` under a credential key,
as a URL password or a query parameter) and the domain objects of the target module.
"""

from __future__ import annotations

import datetime as dt
import decimal
import math
from typing import Any, Iterable

from hypothesis import strategies as st

# The value every credential of the generated data holds: it must never reach a log line
# or the configuration dump.
SECRET = "pw-FUZZ-5ec4e7"

CREDENTIAL_KEYS = ["password", "passwd", "pwd", "secret", "token", "api_key", "apiKey", "credential",
                   "access_token", "client_secret", "private_key", "PGPASSWORD", "auth"]

# Names the modules look up (settings sections, fields, operators, tree keys).
WORDS = ["name", "id", "pid", "children", "tag", "type", "conditions", "field", "op", "val", "and", "or",
         "=", "!=", ">", "<", "like", "in", "is_null", "Ambervale", "environment", "model", "dev", "prod",
         "show_merge_yaml", "storage", "database", "url", "connect_args", "base.yaml", "dev.yaml",
         "tenant_id", "user_name", "create_by", "update_by", "update_at", "Auth", "Main", "default",
         "upload", "sqlite:///:memory:", "asc", "desc", "id desc", "name as title", "%Y-%m-%d", ""]


def _deep(depth: int, make) -> Any:
    value: Any = None
    for _ in range(depth):
        value = make(value)
    return value


def _cyclic_dict() -> dict:
    d: dict = {"name": "loop", "password": SECRET}
    d["self"] = d
    d["children"] = [d]
    return d


def _cyclic_list() -> list:
    items: list = [1, {"id": 1, "pid": 1}]
    items.append(items)
    return items


class Hostile:
    """Every dunder a native walk may call raises."""

    def _boom(self, *args, **kwargs):
        raise RuntimeError("hostile")

    __eq__ = __lt__ = __gt__ = __hash__ = __str__ = __repr__ = __len__ = __iter__ = _boom
    __bool__ = __int__ = __index__ = __float__ = __getitem__ = __contains__ = _boom
    __fspath__ = __format__ = _boom

    def __getattr__(self, name):
        if name.startswith("_"):  # the test tooling's own probes
            raise AttributeError(name)
        raise RuntimeError("hostile attribute " + name)


class HostileText(str):
    """A text whose comparisons and hash misbehave."""

    def __eq__(self, other):
        raise RuntimeError("hostile text")

    __hash__ = str.__hash__


class HostileDict(dict):
    """A dict whose items() and keys() lie about their contents."""

    def items(self):
        return [("name", self), (1, 2, 3), None]

    def keys(self):
        return iter([object()])


class Shifty:
    """Attributes of any name, each a fresh wrong type."""

    def __init__(self):
        self.calls = 0

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        self.calls += 1
        return [None, -1, "x", {"a": self}, (), Hostile()][self.calls % 6]


def _specials() -> list:
    deep_dict = _deep(100_000, lambda inner: {"x": inner, "name": "n", "children": [inner] if inner else []})
    return [
        deep_dict,
        _deep(100_000, lambda inner: [inner]),
        _deep(100_000, lambda inner: (inner,)),
        _cyclic_dict(),
        _cyclic_list(),
        Hostile(),
        HostileText("name"),
        HostileDict(name="x"),
        Shifty(),
        "x" * 2_000_000,
        "\udc80\ud800" * 1000,
        "a\x00b",
        "𝒳" * 10_000,
        b"\xff" * 10_000,
        bytearray(b"abc"),
        memoryview(b"abc"),
        10 ** 400,
        -(2 ** 63) - 1,
        2 ** 64,
        math.nan,
        math.inf,
        decimal.Decimal("NaN"),
        dt.datetime(1, 1, 1),
        dt.datetime.max,
        dt.date(9999, 12, 31),
        dt.time(23, 59, 59, 999999),
        frozenset({1, "a"}),
        {1, 2},
        range(10 ** 12),
        object(),
        object,
        int,
        dict,
        str,
        type(None),
        Ellipsis,
        NotImplemented,
        lambda *a, **k: None,
        print,
        iter([1, 2]),
        (i for i in range(3)),
        slice(1, None),
        complex(1, -1),
        ValueError("x"),
    ]


SPECIALS = _specials()

# Texts that are URL-shaped or connection strings, with the secret in every place.
SECRET_TEXTS = [
    f"postgresql://user:{SECRET}@127.0.0.1:5432/db",
    f"postgresql+psycopg://user@h/db?password={SECRET}",
    f"mysql+pymysql://root@h/db?sslmode=require&passwd={SECRET}",
    f"redis://:{SECRET}@127.0.0.1:6379/0",
    f"host=h password={SECRET} dbname=x",
    f"Driver=x;PWD={SECRET};",
]


def pick(items: list) -> st.SearchStrategy:
    """One of `items`, chosen by index: Hypothesis never has to render the hostile values."""
    items = list(items)

    def chosen(index):
        return items[index]

    return st.integers(0, len(items) - 1).map(chosen)


def _texts() -> st.SearchStrategy:
    # Every code point, lone surrogates included.
    odd = st.text(st.characters(codec=None, exclude_categories=()), max_size=40)
    return st.one_of(st.sampled_from(WORDS), odd, st.sampled_from(SECRET_TEXTS),
                     st.text(alphabet="abc_-.:/@?=&;% ", max_size=30))


def _scalars() -> st.SearchStrategy:
    return st.one_of(
        st.none(),
        st.booleans(),
        st.integers(),
        st.integers(min_value=-(2 ** 70), max_value=2 ** 70),
        st.floats(allow_nan=True, allow_infinity=True),
        _texts(),
        st.binary(max_size=20),
        st.datetimes(),
        st.dates(),
        st.times(),
        st.decimals(allow_nan=True),
    )


def _keys() -> st.SearchStrategy:
    return st.one_of(st.sampled_from(WORDS), st.sampled_from(CREDENTIAL_KEYS), _texts(),
                     st.integers(-3, 3), st.none(), st.booleans(), st.tuples(st.integers(0, 2)))


def _with_secret() -> st.SearchStrategy:
    """A container that holds SECRET under a credential key."""
    return st.builds(lambda key, rest: {**rest, key: SECRET},
                     st.sampled_from(CREDENTIAL_KEYS),
                     st.dictionaries(st.sampled_from(WORDS), _scalars(), max_size=3))


def plausible(domain: Iterable[Any] = (), domain_strategies: Iterable[st.SearchStrategy] = ()) -> st.SearchStrategy:
    """Values of the kinds the operations expect: names, small numbers, flat containers."""
    simple = st.one_of(st.sampled_from(WORDS), st.integers(-2, 10), st.none(), st.booleans(),
                       st.sampled_from(SECRET_TEXTS))
    options = [simple, st.lists(simple, max_size=4), st.dictionaries(st.sampled_from(WORDS), simple, max_size=4),
               _with_secret()]
    domain = list(domain)
    if domain:
        options.append(pick(domain))
    options.extend(domain_strategies)
    return st.one_of(*options)


def values(domain: Iterable[Any] = (), domain_strategies: Iterable[st.SearchStrategy] = ()) -> st.SearchStrategy:
    """Any value, nested: scalars, hostile specials, secrets, the given domain objects."""
    leaves = [_scalars(), pick(SPECIALS), _with_secret()]
    domain = list(domain)
    if domain:
        leaves.append(pick(domain))
    leaves.extend(domain_strategies)
    leaf = st.one_of(*leaves)
    return st.recursive(
        leaf,
        lambda inner: st.one_of(
            st.lists(inner, max_size=5),
            st.tuples(inner, inner),
            st.dictionaries(_keys(), inner, max_size=5),
        ),
        max_leaves=12,
    )
