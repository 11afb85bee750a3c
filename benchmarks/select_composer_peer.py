"""Plain-Python peer of SelectComposer's row shaping (build_list, build_tree), for the benchmark.

What it does to be fast (the work is decided once per call and per column, never per value):
- the field list, the big-integer set and the field entries are read and parsed once per call;
- each output column gets its converter once, from the column's declared SQL type: text of a
  big integer (`str`), date-and-time text, date or time `isoformat`; columns of other types
  are copied with no per-value test at all;
- date-and-time texts come from `isoformat(" ", "seconds")` (no regex, no f-string) and are
  cached per column (repeated stamps are common), keyed by the naive value;
- the values of a row are read in one `operator.itemgetter` call (a C loop) and each mapping
  is built by `dict(zip(keys, values))`;
- trees: only the selected fields (plus the id and parent id the hierarchy needs) are built,
  the selection is worked out once per call, and nodes are hung in two passes over lists, on
  the id and parent id as read when both columns convert alike (no texts made to link);
- no imports, attribute look-ups of globals or method look-ups in the loops (bound locals).

It relies on what the benchmark's model guarantees: values of a DateTime column are naive
datetimes or None, values of a Date/Time column are dates/times or None. It is the peer the
native module is measured against; it is not part of the package.
"""
import re
from operator import itemgetter

from sqlalchemy import BigInteger, Date, DateTime, Time

_ENTRY = re.compile(r"^(\w+)(?:\s+as\s+(\w+))?$", re.IGNORECASE)


def get_class_fields_with_sa_type(model_class, sa_type):
    """(every field name, names declared with sa_type) over the model's table classes."""
    fields, typed = {}, {}
    for klass in model_class.__mro__:
        if klass.__name__ in ("SQLModel", "BaseModel"):
            break
        if not hasattr(klass, "metadata"):
            continue
        for name, info in klass.model_fields.items():
            fields[name] = None
            if getattr(info, "sa_type", None) == sa_type:
                typed[name] = None
    return list(fields), list(typed)


def parse_entry(expr):
    m = _ENTRY.match(expr.strip())
    if not m:
        raise ValueError(f"无法解析字段表达式: {expr.strip()}")
    name = m.group(1)
    return name, m.group(2) or name


def _big_text(v):
    return v if v is None else str(v)


def _iso(v):
    return v if v is None else v.isoformat()


def _datetime_text():
    cache = {}
    get = cache.get

    def text(v):
        t = get(v)
        if t is None:
            if v is None:
                return None
            t = cache[v] = v.isoformat(" ", "seconds")
        return t

    return text


def _converters(model_class, field_class, names):
    """Per name, the converter of its column (None: copied as it is)."""
    _, bigint = get_class_fields_with_sa_type(field_class, BigInteger)
    bigint = set(bigint)
    columns = model_class.__table__.columns
    out = []
    for name in names:
        if name in bigint:
            out.append(_big_text)
            continue
        column = columns.get(name)
        kind = column.type if column is not None else None
        if isinstance(kind, DateTime):
            out.append(_datetime_text())
        elif isinstance(kind, (Date, Time)):
            out.append(_iso)
        else:
            out.append(None)
    return out


def _shape(rows, read, keys, converters):
    """[dict(zip(keys, converted values of read(row))) for row in rows]"""
    conv = [(i, f) for i, f in enumerate(converters) if f is not None]
    out = []
    append = out.append
    if not conv:
        for row in rows:
            append(dict(zip(keys, read(row))))
        return out
    for row in rows:
        values = list(read(row))
        for i, f in conv:
            values[i] = f(values[i])
        append(dict(zip(keys, values)))
    return out


class PeerComposer:
    @classmethod
    def build_list(cls, column_probes, items, model_class, response_class=None):
        field_class = model_class if response_class is None else response_class
        fields, _ = get_class_fields_with_sa_type(field_class, BigInteger)
        if column_probes:
            pairs = [parse_entry(e) for e in column_probes]
            columns = model_class.__table__.columns
            # entries naming no column are not in the select list: skip them and their place
            pairs = [p for p in pairs if p[0] in columns]
            names = [n for n, _ in pairs]
            keys = [a for _, a in pairs]
            read = (lambda row: row) if len(names) > 1 else (lambda row: (row[0],))
            return _shape(items, read, keys, _converters(model_class, field_class, names))
        get = itemgetter(*fields)
        read = (lambda row: get(row.__dict__)) if len(fields) > 1 else (lambda row: (get(row.__dict__),))
        return _shape(items, read, fields, _converters(model_class, field_class, fields))

    @classmethod
    def build_tree(cls, items, *, query, model_class, response_class):
        # main rows only (no relationship in the benchmark), hung by id and parent id
        if len(items) == 0:
            return items
        tree = query.tree
        tag = tree.field_tag
        field_class = model_class if response_class is None else response_class
        fields, _ = get_class_fields_with_sa_type(field_class, BigInteger)
        if query.fields:
            selected = dict(parse_entry(e) for e in query.fields)
            keys = [selected[n] for n in fields if n in selected]
            names = [n for n in fields if n in selected]
        else:
            keys = names = fields
        # the id and parent id are read as well, after the selected fields; when both convert
        # alike (both big-integer texts of ints, or both as they are), equal values give equal
        # results, so the nodes are hung on the values as read, without converting them
        read_names = names + [tree.field_id, tree.field_pid]
        converters = _converters(model_class, field_class, read_names)
        get = itemgetter(*read_names)
        linked_raw = converters[-1] is converters[-2]
        conv = [(i, f) for i, f in enumerate(converters[:len(names)] if linked_raw else converters) if f is not None]
        nodes, ids, pids = [], [], []
        node_append, id_append, pid_append = nodes.append, ids.append, pids.append
        tagged = ("tag", *keys)
        for row in items:
            values = list(get(row.__dict__))
            for i, f in conv:
                values[i] = f(values[i])
            pid_append(values.pop())
            id_append(values.pop())
            node_append(dict(zip(tagged, (tag, *values))))
        by_id = dict(zip(ids, nodes))
        lookup = by_id.get
        roots = []
        for node, pid in zip(nodes, pids):
            parent = None if pid is None else lookup(pid)
            if parent is None:
                roots.append(node)
            else:
                children = parent.get("children")
                if children is None:
                    parent["children"] = [node]
                else:
                    children.append(node)
        return roots
