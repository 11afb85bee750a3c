"""Pure-Python peer of SelectComposer's row shaping, for the benchmark.

A straightforward, idiomatic Python implementation of the same shaping rules: values read
from the rows' attribute mappings, big-integer fields as text, dates and times as text,
aliases from the field entries, trees hung by id and parent id in two passes. It is what
the native module is measured against; it is not part of the package.
"""
import re
from datetime import date, datetime, time

from sqlalchemy import BigInteger

_ENTRY = re.compile(r"^(\w+)(?:\s+as\s+(\w+))?$", re.IGNORECASE)
_ISO = re.compile(r"^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})")


def get_class_fields_with_sa_type(model_class, sa_type):
    fields, sa_type_fields = [], []
    for klass in model_class.__mro__:
        if klass.__name__ in ("SQLModel", "BaseModel"):
            break
        if not hasattr(klass, "metadata"):
            continue
        for name, info in klass.model_fields.items():
            if name not in fields:
                fields.append(name)
            if getattr(info, "sa_type", None) == sa_type and name not in sa_type_fields:
                sa_type_fields.append(name)
    return fields, sa_type_fields


def convert_datetime_iso_to_standard(dt_str):
    m = _ISO.match(dt_str)
    if not m:
        raise ValueError(f"无法解析时间格式: {dt_str}")
    y, mo, d, h, mi, s = m.groups()
    return f"{y}-{mo}-{d} {h}:{mi}:{s}"


class PeerComposer:
    @classmethod
    def build_list(cls, column_probes, items, model_class, response_class=None):
        field_class = model_class if response_class is None else response_class
        fields, bigint_fields = get_class_fields_with_sa_type(field_class, BigInteger)
        result = []
        result_fields, aliases = cls._get_result_fields(column_probes, fields)
        count = len(result_fields)
        for item in items:
            if not column_probes:
                item = item.__dict__
            row = {}
            for i in range(count):
                name = result_fields[i]
                value = item[i] if column_probes else item[name]
                if name in bigint_fields and value is not None:
                    value = str(value)
                row[aliases[i]] = cls._format_datetime(value)
            result.append(row)
        return result

    @classmethod
    def _get_result_fields(cls, column_probes, result_fields):
        aliases = []
        if column_probes:
            names = []
            for entry in column_probes:
                name, alias = cls._get_fields_and_alias(entry)
                aliases.append(alias)
                names.append(name)
            return names, aliases
        for name in result_fields:
            aliases.append(name)
        return result_fields, aliases

    @classmethod
    def _format_datetime(cls, value):
        if isinstance(value, datetime):
            return convert_datetime_iso_to_standard(value.isoformat())
        if isinstance(value, (date, time)):
            return value.isoformat()
        return value

    @staticmethod
    def _get_fields_and_alias(expr):
        expr = expr.strip()
        m = _ENTRY.match(expr)
        if not m:
            raise ValueError(f"无法解析字段表达式: {expr}")
        name = m.group(1)
        return name, m.group(2) or name

    @classmethod
    def build_tree(cls, items, *, query, model_class, response_class):
        tree = query.tree
        tag = tree.field_tag if tree else None
        field_class = model_class if response_class is None else response_class
        dict_items = cls._build_tree_convert_dict(
            items, field_children=tree.field_children, tag=tag, model_class=field_class
        )
        if tree.field_children:
            child_class = getattr(model_class, tree.field_children, None).mapper.class_
            for node in dict_items:
                related = node.pop(tree.field_children)
                if related:
                    children = cls._build_tree_convert_dict(
                        related, field_children=None, tag=tree.children_tag, model_class=child_class
                    )
                    node["children"] = cls._build_tree_by_pid(
                        children, field_id=tree.children_id, field_pid=tree.children_pid,
                        tag=tree.children_tag, fields=tree.children_fields,
                    )
        return cls._build_tree_by_pid(
            dict_items, field_id=tree.field_id, field_pid=tree.field_pid, tag=tag, fields=query.fields
        )

    @classmethod
    def _build_tree_convert_dict(cls, items, *, field_children, tag, model_class):
        if len(items) == 0:
            return items
        fields, bigint_fields = get_class_fields_with_sa_type(model_class, BigInteger)
        result = []
        for item in items:
            values = item.__dict__
            node = {"tag": tag} if tag else {}
            for name in fields:
                value = values[name]
                if name in bigint_fields and value is not None:
                    value = str(value)
                node[name] = cls._format_datetime(value)
            if field_children:
                node[field_children] = values[field_children]
            result.append(node)
        return result

    @classmethod
    def _build_tree_by_pid(cls, dict_items, field_id, field_pid, tag, fields):
        if len(dict_items) == 0:
            return dict_items
        if field_id is None or field_pid is None:
            result = []
            for node in dict_items:
                cls.method_name(fields, node, tag)
                result.append(node)
            return result
        node_map = {node[field_id]: node for node in dict_items}
        roots = []
        for node in dict_items:
            parent_id = node[field_pid]
            if parent_id is not None and parent_id in node_map:
                parent = node_map[parent_id]
                if "children" not in parent:
                    parent["children"] = []
                cls.method_name(fields, node, tag)
                parent["children"].append(node)
            else:
                cls.method_name(fields, node, tag)
                roots.append(node)
        return roots

    @classmethod
    def method_name(cls, fields, item, tag):
        if item["tag"] != tag or not fields:
            return
        convert_fields = {}
        for entry in fields:
            name, alias = cls._get_fields_and_alias(entry)
            convert_fields[name] = alias
        for key in list(item.keys()):
            if key in convert_fields:
                item[convert_fields[key]] = item.pop(key)
            elif key in ("children", "tag"):
                item[key] = item.pop(key)
            else:
                del item[key]
