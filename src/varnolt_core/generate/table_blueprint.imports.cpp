// varnolt_core.generate.table_blueprint, its import lines: the import block and the table
// arguments of the generated table module. Each import line is an operation of its own,
// reached through the object, so that a derived class (ViewBlueprint) replaces single lines.
#include "table_blueprint.hpp"

namespace table_blueprint {

// ---------------------------------------------------------------------------------------
// Import lines and table arguments
// ---------------------------------------------------------------------------------------

namespace {

// Appends `name` to `names` unless it is there already.
void add_once(py::list& names, py::handle name) {
    // Membership is checked by a linear walk of the list, so names keep the order they were first
    // seen and a repeat is skipped.
    if (!interop::contains(names, name)) names.append(name);
}

// An empty list gives the empty string, which get_entity_imports then drops. Otherwise the head is
// followed by the names joined with commas; for example "from typing import " with Optional and
// TYPE_CHECKING gives "from typing import Optional, TYPE_CHECKING".
py::object line(const char* head, py::list& names) {
    if (names.empty()) return u("");
    return u(head) + join(", ", names);
}

}  // namespace

// _get_import_datetime(self). Every date, time and date-time field gets a factory built on
// datetime.now(), so "datetime" is imported whenever any of the three is.
py::object get_import_datetime(Args& a) {
    py::list names;
    each(get(a[0], K("_columns")), [&](py::object column) {
        py::object type = get(column, K("type"));
        for (const char* t : {"datetime", "date", "time"})
            if (interop::equal(type, u(t))) add_once(names, u(t));
    });
    if (!names.empty()) add_once(names, u("datetime"));
    return line("from datetime import ", names);
}

// _get_import_decimal(self)
py::object get_import_decimal(Args& a) {
    // The flag only skips the comparison after the first Decimal is found. The walk still visits
    // every column.
    bool found = false;
    each(get(a[0], K("_columns")), [&](py::object column) {
        if (!found && interop::equal(get(column, K("type")), u("Decimal"))) found = true;
    });
    return found ? u("from decimal import Decimal") : u("");
}

// _get_import_type(self)
py::object get_import_type(Args& a) {
    py::object class_name = get(a[0], K("class_name"));
    py::list names;
    each(get(a[0], K("_columns")), [&](py::object column) {
        // Optional is needed once any column is nullable. TYPE_CHECKING is needed when a
        // relationship foreign key refers to a class other than this one, since a self-reference
        // needs no guarded import.
        if (truthy(get(column, K("nullable")))) add_once(names, u("Optional"));
        py::object fk = get(column, K("foreign_key"));
        if (has_relationship(fk) && !interop::equal(get(fk, K("referred_class")), class_name))
            add_once(names, u("TYPE_CHECKING"));
    });
    // Parent columns that are constrained in a different class also need the guarded imports, so
    // they also add TYPE_CHECKING.
    bool parent_other = false;
    each(get(a[0], K("parent_columns")), [&](py::object parent) {
        if (!parent_other && !interop::equal(get(parent, K("constrained_class")), class_name)) parent_other = true;
    });
    if (parent_other) add_once(names, u("TYPE_CHECKING"));
    return line("from typing import ", names);
}

// _get_import_sqlalchemy(self): the line of the mapped type names, then the import lines
// of the types written out in full (each once).
py::object get_import_sqlalchemy(Args& a) {
    py::list names, modules;
    each(get(a[0], K("_columns")), [&](py::object column) {
        py::object sa_type = get(column, K("sa_type"));
        // This is read with attr_or_none because a column may lack sa_import; ViewBlueprint sets
        // it only when reflection returns one. Each of its lines becomes a separate module line,
        // kept once.
        py::object sa_import = attr_or_none(column, K("sa_import"));
        if (non_empty(sa_import))
            each(call_method(sa_import, K("splitlines")), [&](py::object module) { add_once(modules, module); });
        // a type written out in full is a call, named through its import lines instead
        if (non_empty(sa_type) && !interop::contains(sa_type, u("(")))
            add_once(names, interop::contains(sa_type, u("Numeric")) ? py::object(u("Numeric")) : sa_type);
    });
    // The line of mapped names comes first, then the full-type import lines in first-seen order.
    // With neither, joining an empty list gives the empty string.
    py::list lines;
    if (!names.empty()) lines.append(line("from sqlalchemy import ", names));
    for (py::handle module : modules) lines.append(module);
    return join("\n", lines);
}

namespace {

// This is true as soon as any column's foreign key passes has_relationship, and the walk keeps
// going to the end.
bool any_relationship_column(py::handle self) {
    bool found = false;
    each(get(self, K("_columns")), [&](py::object column) {
        if (!found && has_relationship(get(column, K("foreign_key")))) found = true;
    });
    return found;
}

}  // namespace

// get_import_sqlmodel(self)
py::object get_import_sqlmodel(Args& a) {
    py::list names;
    names.append(u("SQLModel"));
    names.append(u("Field"));
    // Relationship is also imported when other tables point here through parent_columns, even if
    // no column of this table has a relationship.
    if (any_relationship_column(a[0]) || truthy(get(a[0], K("parent_columns"))))
        names.append(u("Relationship"));
    return line("from varnolt_core import ", names);
}

// get_import_varnolt_core(self)
py::object get_import_varnolt_core(Args&) {
    return u("from varnolt_core import get_primary_id, BaseResponse");
}

// _get_import_foreign_key(self)
py::object get_import_foreign_key(Args& a) {
    bool any = false;
    each(get(a[0], K("_columns")), [&](py::object column) {
        if (!any && has_foreign_key(column)) any = true;
    });
    py::list names;
    names.append(u("RegistryModel"));
    names.append(u("get_table_schema"));
    if (any) names.append(u("get_foreign_schema"));
    // The list always holds at least two names, so this line is never empty.
    return line("from ... import ", names);
}

// _get_foreign_key(self): the TYPE_CHECKING block
py::object get_foreign_key(Args& a) {
    py::object class_name = get(a[0], K("class_name"));
    py::str header("\nif TYPE_CHECKING:");
    py::list entries;
    // The header leads the block only when a relationship column exists. The parents branch can
    // add it as well, and add_once keeps it to a single header.
    if (any_relationship_column(a[0])) entries.append(header);
    each(get(a[0], K("_columns")), [&](py::object column) {
        py::object fk = get(column, K("foreign_key"));
        if (!has_relationship(fk)) return;
        py::object referred_class = get(fk, K("referred_class"));
        if (interop::equal(referred_class, class_name)) return;
        // Several columns that refer to the same class yield identical lines, which add_once
        // collapses into one.
        add_once(entries, u("    from .") + py::str(get(fk, K("referred_name"))) + u(" import ") +
                              py::str(referred_class));
    });
    py::object parents = get(a[0], K("parent_columns"));
    if (truthy(parents)) {
        add_once(entries, header);
        each(parents, [&](py::object parent) {
            py::object constrained_class = get(parent, K("constrained_class"));
            if (interop::equal(constrained_class, class_name)) return;
            add_once(entries, u("    from .") + py::str(get(parent, K("constrained_name"))) + u(" import ") +
                                  py::str(constrained_class));
        });
    }
    // A list holding only the header means every reference was to this class itself, so the whole
    // block is dropped.
    if (entries.size() <= 1) return u("");
    return join("\n", entries);
}

// _get_entity_imports(self)
py::object get_entity_imports(Args& a) {
    py::handle self = a[0];
    py::list result;
    // Empty lines from any operation are skipped, so an unused import leaves no blank entry
    // behind.
    auto add_if = [&](py::object text) {
        if (non_empty(text)) result.append(text);
    };
    // run calls the C++ body directly unless the instance's class replaces the operation. In that
    // case the Python method runs instead, which is how a subclass such as ViewBlueprint changes
    // single lines.
    add_if(run(op_get_import_datetime, self, &get_import_datetime));
    add_if(run(op_get_import_decimal, self, &get_import_decimal));
    add_if(run(op_get_import_type, self, &get_import_type));
    // A blank entry separates the standard-library and typing lines from what follows, but only
    // when that group produced something.
    if (!result.empty()) result.append(u(""));
    py::object sqlalchemy_line = run(op_get_import_sqlalchemy, self, &get_import_sqlalchemy);
    if (non_empty(sqlalchemy_line)) {
        result.append(sqlalchemy_line);
        result.append(u(""));
    }
    add_if(run(op_get_import_sqlmodel, self, &get_import_sqlmodel));
    // This line skips the emptiness check, so its result is always in the list. The caller gets a
    // list of lines, not joined text.
    result.append(run(op_get_import_varnolt_core, self, &get_import_varnolt_core));
    add_if(run(op_get_import_foreign_key, self, &get_import_foreign_key));
    add_if(run(op_get_foreign_key, self, &get_foreign_key));
    return result;
}

namespace {

// The content of a double-quoted literal: backslash, quote, CR and LF escaped.
py::object literal_content(py::handle text) {
    // PyObject_Str lets a non-string comment be quoted too. Backslashes are doubled first, so the
    // backslashes that later steps add are not doubled again; for example say "hi" becomes say
    // \"hi\".
    py::object content = interop::steal(PyObject_Str(text.ptr()));
    content = call_method(content, K("replace"), u("\\"), u("\\\\"));
    content = call_method(content, K("replace"), u("\""), u("\\\""));
    content = call_method(content, K("replace"), u("\r"), u("\\r"));
    return call_method(content, K("replace"), u("\n"), u("\\n"));
}

}  // namespace

// _get_table_args(self)
py::object get_table_args(Args& a) {
    // As a side effect, the blueprint's schema name is copied onto init_file before the text is
    // built.
    interop::set_attr(get(a[0], K("init_file")), K("schema_name"), get(a[0], K("schema_name")));
    py::object comment = get(a[0], K("comment"));
    // A comment that is None or empty leaves only the schema. A comment a "b" instead gives
    // {"schema": get_table_schema(), "comment": "a \"b\""}.
    if (!non_empty(comment)) return u("{\"schema\": get_table_schema()}");
    return u("{\"schema\": get_table_schema(), \"comment\": \"") + literal_content(comment) + u("\"}");
}

}  // namespace table_blueprint
