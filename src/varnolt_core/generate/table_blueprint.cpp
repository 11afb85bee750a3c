// varnolt_core.generate.table_blueprint: the description of one table for code generation.
//
// The constructor does all the work: it reflects the table through a SQLAlchemy inspector
// and fills every attribute in one fixed order (columns, relationships in both directions,
// column lists, comment, import lines, table arguments). Template rendering only reads the
// finished object.
//
// Every step and every call from one operation to another goes through the object, so an
// operation that a subclass replaces (ViewBlueprint replaces get_columns and the two
// import-line operations) is the one that runs, also while this constructor runs. When the
// object still has our own operation, its C++ body is entered directly.
//
// Names that come from the database become Python source and file names of the generated
// package, so a table, view or schema name that is not a plain identifier is refused before
// anything is generated for the table; a column with such a name is generated under a safe
// attribute name and keeps its database name for the SQL.
#include "table_blueprint.hpp"

#include <interop/interop.hpp>
#include <interop/redact.hpp>

#include <utility>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::call;
using interop::call_kw;
using interop::kwonly;

namespace table_blueprint {

namespace {

interop::ModuleGlobals globals;  // read when an operation runs, so tests and applications can replace them

py::object first(py::handle sequence) { return interop::steal(PySequence_GetItem(sequence.ptr(), 0)); }

// mapping.get(key): None when absent
py::object get_or_none(py::handle mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key);
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return v ? py::reinterpret_borrow<py::object>(v) : py::none();
    }
    return call_method(mapping, K("get"), key);
}

void append(py::handle list, py::handle value) {
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0) throw py::error_already_set();
    } else {
        call_method(list, K("append"), value);
    }
}

}  // namespace

py::str u(const char* text) { return py::str(text); }

py::object join(const char* sep, py::handle parts) {
    return interop::steal(PyUnicode_Join(u(sep).ptr(), parts.ptr()));
}

bool non_empty(py::handle value) { return !value.is_none() && truthy(value); }

namespace {

// ---------------------------------------------------------------------------------------
// Names that may stand in generated source
// ---------------------------------------------------------------------------------------

interop::Cached kwlist{"keyword", "kwlist"};
interop::Cached nfkc_normalize{"unicodedata", "normalize"};

// A str that is an identifier, no keyword, no dunder name and stable under the NFKC
// normalisation Python applies to identifiers (same rule as meta_foreign.is_safe_name).
bool is_safe_name(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;  // SQLAlchemy's quoted_name is a str
    if (!PyUnicode_IsIdentifier(name.ptr())) return false;
    if (interop::contains(kwlist(), name)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    if (n > 4 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_' && PyUnicode_READ_CHAR(name.ptr(), 1) == '_' &&
        PyUnicode_READ_CHAR(name.ptr(), n - 1) == '_' && PyUnicode_READ_CHAR(name.ptr(), n - 2) == '_')
        return false;
    if (PyUnicode_IS_ASCII(name.ptr())) return true;
    return interop::equal(call(nfkc_normalize(), u("NFKC"), name), name);
}

// The error of a refused name: meta_foreign.UnsafeNameError, a ValueError, so a caller can
// tell it from other failures (the generation script answers it with one line).
// UnsafeNameError: cannot generate code for table 'sales.t_order': name 'a b' is not ...
[[noreturn]] void refuse(py::handle self, py::handle schema, py::handle table, const char* what,
                         py::handle name) {
    py::object kind = interop::steal(PyObject_GetAttr(self.ptr(), K("_object_kind")));
    py::object qualified = non_empty(schema) && PyUnicode_Check(schema.ptr()) && PyUnicode_Check(table.ptr())
                               ? py::object(py::str(schema) + u(".") + py::str(table))
                               : py::reinterpret_borrow<py::object>(table);
    py::object text = u("cannot generate code for ") + py::str(kind) + u(" ") + py::repr(qualified) +
                      u(": ") + u(what) + u(" ") + py::repr(name) +
                      u(" is not a valid Python identifier (or is a keyword)");
    PyErr_SetObject(globals(K("UnsafeNameError")).ptr(), text.ptr());
    throw py::error_already_set();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Operations reached through the object
// ---------------------------------------------------------------------------------------

// The operations of TableBlueprint reached through the instance. While the instance still
// finds the module's own one (its class inherits it unchanged and the instance holds no
// attribute of that name), the C++ body is entered directly.
interop::Original op_get_database_columns{"get_database_columns"};
interop::Original op_get_base_columns{"get_base_columns"};
interop::Original op_get_response_columns{"get_response_columns"};
interop::Original op_get_columns{"get_columns"};
interop::Original op_get_sa_type{"get_sa_type"};
interop::Original op_get_comment{"get_comment"};
interop::Original op_get_file_name{"_get_file_name"};
interop::Original op_get_class_name{"_get_class_name"};
interop::Original op_get_import_datetime{"_get_import_datetime"};
interop::Original op_get_import_decimal{"_get_import_decimal"};
interop::Original op_get_import_type{"_get_import_type"};
interop::Original op_get_import_varnolt_core{"get_import_varnolt_core"};
interop::Original op_get_entity_imports{"_get_entity_imports"};
interop::Original op_get_table_args{"_get_table_args"};
interop::Original op_get_import_foreign_key{"_get_import_foreign_key"};
interop::Original op_get_foreign_key{"_get_foreign_key"};
interop::Original op_get_import_sqlmodel{"get_import_sqlmodel"};
interop::Original op_get_import_sqlalchemy{"_get_import_sqlalchemy"};
interop::Original op_add_child_columns{"_add_child_columns"};
interop::Original op_get_parent_columns{"_get_parent_columns"};
interop::Original op_get_child_foreign_keys{"_get_child_foreign_keys"};

namespace {

interop::Original* const kOps[] = {
    &op_get_database_columns, &op_get_base_columns, &op_get_response_columns, &op_get_columns,
    &op_get_sa_type, &op_get_comment, &op_get_file_name, &op_get_class_name,
    &op_get_import_datetime, &op_get_import_decimal, &op_get_import_type,
    &op_get_import_varnolt_core, &op_get_entity_imports, &op_get_table_args,
    &op_get_import_foreign_key, &op_get_foreign_key, &op_get_import_sqlmodel,
    &op_get_import_sqlalchemy, &op_add_child_columns, &op_get_parent_columns,
    &op_get_child_foreign_keys
};

// self.<name>(*args) of a static method
template <class... A>
py::object run_static(const interop::Original& op, py::handle self, interop::SyncImpl impl, const A&... args) {
    if (!op.inherited_by_instance(self)) return call_method(self, op.name(), args...);
    Args bound = pack(args...);
    return impl(bound);
}

// ---------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------

// Names are text; SQLAlchemy hands some of them over as its str subclass quoted_name.
void check_text(const char* func, py::handle value) {
    if (PyUnicode_Check(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "%s() argument 'table_or_view_name' must be str, not %s", func,
                 Py_TYPE(value.ptr())->tp_name);
    throw py::error_already_set();
}

// _get_file_name(table_or_view_name): the name unchanged
py::object get_file_name(Args& a) {
    check_text("_get_file_name", a[0]);
    return a[0];
}

// _get_class_name(self, table_or_view_name): every "_"-separated segment capitalized, joined
py::object get_class_name(Args& a) {
    check_text("_get_class_name", a[1]);
    py::object file_name = run_static(op_get_file_name, a[0], &get_file_name, a[1]);
    py::object segments = call_method(file_name, K("split"), u("_"));
    py::list capitalized;
    each(segments, [&](py::object segment) { capitalized.append(call_method(segment, K("capitalize"))); });
    return join("", capitalized);
}

// get_sa_type(column_type, is_primary)
py::object get_sa_type(Args& a) {
    py::object text = PyUnicode_Check(a[0].ptr()) ? a[0] : interop::steal(PyObject_Str(a[0].ptr()));
    py::object sql_type = call_method(text, K("upper"));
    if (!truthy(a[1]) && interop::contains(sql_type, u("NUMERIC"))) return u("Numeric");
    static const char* const mapping[][2] = {
        {"BIGINT", "BigInteger"}, {"SMALLINT", "SmallInteger"}, {"TEXT", "Text"},
        {"NVARCHAR", "Unicode"},  {"DOUBLE", "Double"},         {"TINYINT(1)", "Boolean"},
        {"BOOLEAN", "Boolean"},   {"NUMERIC", "Numeric"},
    };
    for (const auto& entry : mapping)
        if (interop::equal(sql_type, u(entry[0]))) return u(entry[1]);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Index of a schema's foreign-key list
// ---------------------------------------------------------------------------------------

// Every blueprint of a schema receives the same foreign-key list (the emitter's cache), and
// each looks in it for its own keys and for the keys that refer to it. Walking the whole
// list for every table makes a schema's generation quadratic; instead the entries are
// grouped by holding table and by referred table once, for the last list seen, and the
// groups are reused while the list is provably unchanged: the same entry objects in the
// same places, each dict unmodified (its version tag) and the first elements of its column
// lists the same objects. Anything else (other mappings, other value types, short lists)
// takes the plain walk.
class KeyIndex {
public:
    // The entries of `list` whose "table_name" (or "referred_table") is `name`, in list
    // order, held strongly (the caller may run Python code that changes the list); false
    // when the list cannot be indexed.
    bool own(PyObject* list, PyObject* name, std::vector<py::object>& out) {
        return lookup(list, false, name, out);
    }
    bool referring(PyObject* list, PyObject* name, std::vector<py::object>& out) {
        return lookup(list, true, name, out);
    }

private:
    struct Shot {
        PyObject* entry;
        uint64_t version;
        PyObject *constrained, *referred;  // the column lists (held by the entry)
        PyObject *constrained_first, *referred_first;
    };

    static constexpr Py_ssize_t kMinimum = 32;  // below this, a walk is as cheap as checking

    bool lookup(PyObject* list, bool by_referred, PyObject* name, std::vector<py::object>& out) {
        out.clear();
        if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) < kMinimum) return false;
        if (!(list == list_ && unchanged()) && !rebuild(list)) return false;
        PyObject* group = PyDict_GetItemWithError(by_referred ? by_referred_ : by_table_, name);
        if (group == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return true;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(group); ++i)
            out.push_back(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(group, i)));
        return true;
    }

    static uint64_t version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

    static PyObject* first_of(PyObject* list) {
        return PyList_CheckExact(list) && PyList_GET_SIZE(list) > 0 ? PyList_GET_ITEM(list, 0) : nullptr;
    }

    bool unchanged() const {
        if (static_cast<size_t>(PyList_GET_SIZE(list_)) != shots_.size()) return false;
        for (size_t i = 0; i < shots_.size(); ++i) {
            const Shot& shot = shots_[i];
            if (PyList_GET_ITEM(list_, i) != shot.entry || version(shot.entry) != shot.version) return false;
            if (first_of(shot.constrained) != shot.constrained_first ||
                first_of(shot.referred) != shot.referred_first)
                return false;
        }
        return true;
    }

    static PyObject* value(PyObject* entry, PyObject* key) {
        PyObject* v = PyDict_GetItemWithError(entry, key);
        if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }

    // Only exact str keys: looking them up then runs no Python code, so nothing can change
    // the list or an entry (and free what is borrowed from them) while the list is indexed.
    static bool text_keys_only(PyObject* dict) {
        PyObject *key, *item;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &item))
            if (!PyUnicode_CheckExact(key)) return false;
        return true;
    }

    static bool add(PyObject* groups, PyObject* key, PyObject* entry) {
        PyObject* group = PyDict_GetItemWithError(groups, key);
        if (group == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::object fresh = interop::steal(PyList_New(0));
            if (PyDict_SetItem(groups, key, fresh.ptr()) < 0) throw py::error_already_set();
            group = fresh.ptr();
        }
        return PyList_Append(group, entry) == 0;
    }

    void reset() {
        Py_CLEAR(list_);
        Py_CLEAR(by_table_);
        Py_CLEAR(by_referred_);
        shots_.clear();
    }

    bool rebuild(PyObject* list) {
        reset();
        py::object by_table = interop::steal(PyDict_New());
        py::object by_referred = interop::steal(PyDict_New());
        std::vector<Shot> shots;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            PyObject* entry = PyList_GET_ITEM(list, i);
            if (!PyDict_CheckExact(entry) || !text_keys_only(entry)) return false;
            PyObject* table = value(entry, K("table_name"));
            PyObject* referred_table = value(entry, K("referred_table"));
            PyObject* constrained = value(entry, K("constrained_columns"));
            PyObject* referred = value(entry, K("referred_columns"));
            if (!table || !referred_table || !PyUnicode_CheckExact(table) ||
                !PyUnicode_CheckExact(referred_table))
                return false;
            if (!constrained || !referred || !first_of(constrained) || !first_of(referred)) return false;
            if (!add(by_table.ptr(), table, entry) || !add(by_referred.ptr(), referred_table, entry))
                throw py::error_already_set();
            shots.push_back(Shot{entry, version(entry), constrained, referred, first_of(constrained),
                                 first_of(referred)});
        }
        Py_INCREF(list);
        list_ = list;
        by_table_ = by_table.release().ptr();
        by_referred_ = by_referred.release().ptr();
        shots_ = std::move(shots);
        return true;
    }

    // Owned references, let go when another list is indexed (kept to the end otherwise).
    PyObject* list_ = nullptr;
    PyObject* by_table_ = nullptr;
    PyObject* by_referred_ = nullptr;
    std::vector<Shot> shots_;
};

KeyIndex key_index;

// ---------------------------------------------------------------------------------------
// Own foreign keys and column reflection
// ---------------------------------------------------------------------------------------

interop::Cached shallow_copy{"copy", "copy"};

// _get_child_foreign_keys(self, parent_foreign_keys): copies of the entries of this table
py::object get_child_foreign_keys(Args& a) {
    py::object table = get(a[0], K("table_or_view_name"));
    py::list result;
    std::vector<py::object> own;
    if (PyUnicode_CheckExact(table.ptr()) && key_index.own(a[1].ptr(), table.ptr(), own)) {
        for (py::object& entry : own) result.append(interop::steal(PyDict_Copy(entry.ptr())));
        return result;
    }
    each(a[1], [&](py::object entry) {
        if (!interop::equal(interop::get_item(entry, K("table_name")), table)) return;
        result.append(PyDict_CheckExact(entry.ptr()) ? interop::steal(PyDict_Copy(entry.ptr()))
                                                     : call(shallow_copy(), entry));
    });
    return result;
}

// _add_child_columns(self, foreign_key)
py::object add_child_columns(Args& a) {
    append(get(a[0], K("child_columns")), a[1]);
    return py::none();
}

// The schema an entry's referred table lies in, when it is another schema than the one of
// the blueprint (whose foreign-key list holds the entry); None when it is the same. An entry
// without a referred schema refers into the schema of its own table.
py::object other_referred_schema(py::handle self, py::handle entry) {
    py::object referred = get_or_none(entry, K("referred_schema"));
    if (!non_empty(referred)) return py::none();
    py::object own = get(self, K("schema_name"));
    py::object inspector;
    auto effective = [&](py::object schema) -> py::object {
        if (non_empty(schema)) return schema;
        if (!inspector) inspector = get(self, K("inspector"));
        return get(inspector, K("default_schema_name"));
    };
    if (interop::equal(effective(referred), effective(own))) return py::none();
    return referred;
}

// Comment cleaning: absent or None gives ""; otherwise "None" removed and "," made "-".
py::object clean_comment(py::handle comment) {
    if (comment.is_none()) return u("");
    py::object text = interop::steal(PyObject_Str(comment.ptr()));
    text = call_method(text, K("replace"), u("None"), u(""));
    return call_method(text, K("replace"), u(","), u("-"));
}

}  // namespace

py::object attr_or_none(py::handle obj, PyObject* name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(value);
}

namespace {

// The inspector's dialect name ("sqlite", "postgresql" ...), None when it tells none.
py::object dialect_name(py::handle inspector) {
    py::object name = attr_or_none(attr_or_none(inspector, K("dialect")), K("name"));
    return PyUnicode_Check(name.ptr()) ? name : py::none();
}

// What a reflected column type becomes in the generated field: its value type, the SQL type
// the field names (the mapping's name, or the written type where SQLModel can't infer one,
// the name would give an integer column another range, or the column is held as the
// database's own text, with the import it needs) and whether it holds 64-bit integers. A
// domain counts as its base type. The database's catalog (one per inspector) names the SQL
// type of a column held as its own text. A type that can't be written fails naming schema,
// table, column and type.
struct ReflectedType {
    py::object base, value_type, sa_type, sa_import;
    bool wide_integer = false;
    bool text_length = true;  // the type's length is the field's max_length (not a BIT's bits)

    ReflectedType(py::handle self, py::handle type, py::handle dialect, py::handle schema, py::handle table,
                  py::handle column, bool is_key) {
        py::object catalog = call(globals(K("column_catalog")), get(self, K("inspector")));
        py::object info = call(globals(K("describe_column_type")), type, dialect,
                               py::make_tuple(non_empty(schema) ? schema : py::none(), table, column), catalog);
        base = interop::steal(PySequence_GetItem(info.ptr(), 0));
        value_type = interop::steal(PySequence_GetItem(info.ptr(), 1));
        py::object written = interop::steal(PySequence_GetItem(info.ptr(), 2));
        wide_integer = truthy(interop::steal(PySequence_GetItem(info.ptr(), 4)));
        // an integer whose range the mapped name would not give (MySQL's TINYINT, UNSIGNED),
        // or a column held as the database's own text, is named by its written type
        bool own_range = truthy(interop::steal(PySequence_GetItem(info.ptr(), 5)));
        text_length = truthy(interop::steal(PySequence_GetItem(info.ptr(), 6)));
        sa_type = run_static(op_get_sa_type, self, &get_sa_type, base, py::bool_(is_key));
        sa_import = py::none();
        if ((sa_type.is_none() || own_range) && !written.is_none()) {
            sa_type = written;
            sa_import = interop::steal(PySequence_GetItem(info.ptr(), 3));
        }
    }

    void mark(py::handle record) const {
        if (!sa_import.is_none()) interop::set_attr(record, K("sa_import"), sa_import);
    }
};

// What the decisions on a key column need, kept per column until the key set is final.
struct KeyInfo {
    py::object record, column, foreign_key, value_type;
    bool wide_integer;
    bool generated;  // the database always writes it: a generated column, an identity ALWAYS
};

// A column the database always writes itself, as the reflected `column` describes it: a
// generated column (its `computed` entry: the record's `computed` becomes (expression,
// stored)) or an identity GENERATED ALWAYS. The record is marked `generated`.
bool note_generated(py::handle record, py::handle column) {
    py::object computed = call(globals(K("generated_expression")), get_or_none(column, K("computed")));
    bool always = false;
    py::object identity = get_or_none(column, K("identity"));
    if (non_empty(identity)) always = truthy(get_or_none(identity, K("always")));
    if (computed.is_none() && !always) return false;
    interop::set_attr(record, K("generated"), py::bool_(true));
    if (!computed.is_none()) interop::set_attr(record, K("computed"), computed);
    return true;
}

// The generated field names the database's part (_sa.Computed, _sa.Identity, _sa.FetchedValue,
// a server default): its import lines hold `import sqlalchemy as _sa`, once.
void import_sa(const KeyInfo& info) {
    py::object current = attr_or_none(info.record, K("sa_import"));
    if (non_empty(current) && interop::contains(call_method(current, K("splitlines")), u("import sqlalchemy as _sa")))
        return;
    interop::set_attr(info.record, K("sa_import"),
                      non_empty(current) ? py::object(current + u("\nimport sqlalchemy as _sa"))
                                         : py::object(u("import sqlalchemy as _sa")));
}

// How a key column gets its value: the id factory, the database, or the caller.
// `several`: the key has more than one column.
void decide_key(const KeyInfo& key, bool several) {
    // The id factory's 64-bit values fit only a wide integer column, and a key that
    // is also a foreign key must name an existing row: those keys come from the
    // database or from the caller instead. A key the database always generates takes
    // no value but its own. A key of several columns names a row by all of them
    // together: the caller gives each (or leaves it to the database), and a made-up
    // id in one of them would store a row under a key nobody asked for.
    if (several || !key.wide_integer || !key.foreign_key.is_none() || key.generated)
        interop::set_attr(key.record, K("id_factory"), py::bool_(false));
    if (get_or_none(key.column, K("autoincrement")).ptr() == Py_True ||
        non_empty(get_or_none(key.column, K("default"))) || non_empty(get_or_none(key.column, K("identity")))) {
        interop::set_attr(key.record, K("filled_by_database"), py::bool_(true));
        // a key that is no integer is marked with _sa.FetchedValue()
        if (!interop::equal(key.value_type, u("int"))) import_sa(key);
    }
    if (key.generated) import_sa(key);
}

// A column other than a key that the database fills when an INSERT leaves it out: its
// default (a constant, now(), a sequence) is noted as `server_default`, the text the
// database gives; an identity or auto-increment column without one is `filled_by_database`.
// Either way the generated field may be left out on create and names the database's part
// (`import sqlalchemy as _sa` for it), so the INSERT leaves the column to the database.
void note_server_default(const KeyInfo& info) {
    if (info.generated) {
        // never written: the database's own expression or identity, not a default
        import_sa(info);
        return;
    }
    py::object text = get_or_none(info.column, K("default"));
    bool known = PyUnicode_Check(text.ptr()) && truthy(text) &&
                 !interop::equal(call_method(call_method(text, K("strip")), K("upper")), u("NULL"));
    if (known) {
        interop::set_attr(info.record, K("server_default"), text);
    } else if (get_or_none(info.column, K("autoincrement")).ptr() == Py_True ||
               non_empty(get_or_none(info.column, K("identity")))) {
        interop::set_attr(info.record, K("filled_by_database"), py::bool_(true));
    } else {
        return;
    }
    import_sa(info);
}

// get_columns(self): one ColumnBlueprint per reflected column, keys and defaults marked
py::object get_columns(Args& a) {
    py::handle self = a[0];
    py::object inspector = get(self, K("inspector"));
    py::object table = get(self, K("table_or_view_name"));
    py::object schema = get(self, K("schema_name"));
    py::object class_name = get(self, K("class_name"));
    py::object child_keys = get(self, K("_child_foreign_keys"));
    py::object ColumnBlueprint = globals(K("ColumnBlueprint"));
    py::object MetaForeignColumn = globals(K("MetaForeignColumn"));
    py::object column_attribute = globals(K("column_attribute"));

    py::object dialect = dialect_name(inspector);
    py::object columns = call_method(inspector, K("get_columns"), table, schema);
    py::object constraint = call_method(inspector, K("get_pk_constraint"), table, schema);
    py::object key_columns =
        non_empty(constraint) ? get_or_none(constraint, K("constrained_columns")) : py::none();
    if (key_columns.is_none()) key_columns = py::list();

    // Per own entry, read once: whether the table holds more than one key to the same table
    // (then SQLAlchemy needs foreign_keys=) and whether the target lies in another schema.
    struct Own {
        py::object entry, other_schema, referred_table;
        bool multiple = false;
    };
    std::vector<Own> own;
    if (truthy(child_keys)) {
        each(child_keys, [&](py::object entry) {
            Own o{entry, other_referred_schema(self, entry), get_or_none(entry, K("referred_table")), false};
            own.push_back(std::move(o));
        });
        for (size_t i = 0; i < own.size(); ++i)
            for (size_t j = 0; j < own.size(); ++j)
                if (i != j && interop::equal(own[i].referred_table, own[j].referred_table) &&
                    interop::equal(own[i].other_schema, own[j].other_schema))
                    own[i].multiple = true;
    }

    py::list result;
    py::list key_names;
    std::vector<KeyInfo> keys;  // per column, what the key decisions need
    py::object file_name;  // of this table, made once
    each(columns, [&](py::object column) {
        py::object name = interop::get_item(column, K("name"));
        bool is_key = interop::contains(key_columns, name);

        py::object foreign_key = py::none();
        for (Own& o : own) {
            if (!interop::equal(first(interop::get_item(o.entry, K("constrained_columns"))), name)) continue;
            py::object referred_table = interop::get_item(o.entry, K("referred_table"));
            if (!file_name) file_name = run_static(op_get_file_name, self, &get_file_name, table);
            py::object referred_class = run(op_get_class_name, self, &get_class_name, referred_table);
            py::object referred_column = first(interop::get_item(o.entry, K("referred_columns")));
            py::object referred_name = run_static(op_get_file_name, self, &get_file_name, referred_table);
            py::object alias_index = interop::get_item(o.entry, K("alias_index"));
            py::object referred_schema = o.other_schema.is_none() ? schema : o.other_schema;
            py::object record = call_kw(
                MetaForeignColumn,
                INTEROP_KWNAMES("schema_name", "constrained_table", "constrained_class", "constrained_column",
                                "constrained_name", "referred_table", "referred_class", "referred_column",
                                "referred_name", "alias_index", "referred_schema", "multiple_paths",
                                "referred_db_column"),
                schema, table, class_name, call(column_attribute, inspector, table, schema, name, class_name),
                file_name, referred_table, referred_class,
                call(column_attribute, inspector, referred_table, referred_schema, referred_column, referred_class),
                referred_name, alias_index, o.other_schema, py::bool_(o.multiple), referred_column);
            // A key into another schema keeps its foreign_key target but takes part in no
            // relationship: the other schema's classes live in another generated package.
            if (o.other_schema.is_none()) run(op_add_child_columns, self, &add_child_columns, record);
            foreign_key = record;
        }

        ReflectedType reflected(self, interop::get_item(column, K("type")), dialect, schema, table, name,
                                is_key);
        py::object type = reflected.base;
        py::object nullable = interop::get_item(column, K("nullable"));
        py::object comment = clean_comment(get_or_none(column, K("comment")));
        py::object record =
            call_kw(ColumnBlueprint,
                    INTEROP_KWNAMES("name", "sa_type", "type", "nullable", "is_primary", "foreign_key",
                                    "comment", "max_length", "precision", "scale", "default"),
                    name, reflected.sa_type, reflected.value_type, nullable, py::bool_(is_key), foreign_key,
                    comment, reflected.text_length ? attr_or_none(type, K("length")) : py::none(),
                    attr_or_none(type, K("precision")),
                    attr_or_none(type, K("scale")), py::none());
        reflected.mark(record);
        interop::set_attr(record, K("default_wins"), py::bool_(true));
        const bool generated = note_generated(record, column);
        keys.push_back(KeyInfo{record, column, foreign_key, reflected.value_type, reflected.wide_integer, generated});
        result.append(record);
        if (is_key) key_names.append(name);
    });

    // A table without primary key: its first column becomes the key of the model.
    if (key_names.empty() && !result.empty()) {
        py::object head = result[0];
        py::object comment = get(head, K("comment"));
        interop::set_attr(head, K("is_primary"), py::bool_(true));
        interop::set_attr(head, K("comment"),
            non_empty(comment) ? py::object(comment + u(" - 无主键-第一个为主键"))
                               : py::object(u("无主键-第一个为主键")));
    }
    const bool several = PyList_GET_SIZE(key_names.ptr()) > 1;
    for (const KeyInfo& info : keys) {
        if (truthy(get(info.record, K("is_primary"))))
            decide_key(info, several);
        else
            note_server_default(info);
    }

    // Defaults: "-1" on the parent column of an x_id key (x_pid), "10" on sort_order.
    for (py::handle key : key_names) {
        bool has_id = interop::contains(key, u("_id"));
        py::object parent_name = has_id ? call_method(key, K("replace"), u("_id"), u("_pid")) : py::none();
        for (py::handle column : result) {
            if (truthy(attr_or_none(column, K("generated")))) continue;  // never written
            py::object name = get(column, K("name"));
            if (has_id && interop::equal(name, parent_name))
                interop::set_attr(column, K("default"), u("-1"));
            else if (interop::equal(name, u("sort_order")))
                interop::set_attr(column, K("default"), u("10"));
        }
    }
    return result;
}

// _reflect_type(self, column_type, column_name, is_key): (value type, SQL type, import
// line) of a column of this table or view, for column reflection of a derived class.
py::object reflect_type(Args& a) {
    py::handle self = a[0];
    py::object dialect = dialect_name(get(self, K("inspector")));
    ReflectedType reflected(self, a[1], dialect, get(self, K("schema_name")), get(self, K("table_or_view_name")),
                            a[2], truthy(a[3]));
    return py::make_tuple(reflected.value_type, reflected.sa_type, reflected.sa_import);
}

// ---------------------------------------------------------------------------------------
// Parent relationships, column lists, comment
// ---------------------------------------------------------------------------------------

// _get_parent_columns(self, parent_foreign_keys): the keys of the schema that refer to this
// table, ordered by referred column, then by entry. The entries are read in one pass (no
// walk of the whole list per column), so the cost per table stays flat in a large schema.
py::object get_parent_columns(Args& a) {
    py::handle self = a[0];
    py::object columns = get(self, K("_columns"));
    py::object table = get(self, K("table_or_view_name"));
    py::object schema = get(self, K("schema_name"));
    py::list result;
    if (!truthy(columns)) return result;

    struct Match {
        py::object entry, referred_column, constrained_table;
        bool multiple = false;
    };
    std::vector<Match> matches;
    auto consider = [&](py::object entry) {
        py::object referred_column = first(interop::get_item(entry, K("referred_columns")));
        if (!interop::equal(table, interop::get_item(entry, K("referred_table")))) return;
        if (!other_referred_schema(self, entry).is_none()) return;
        matches.push_back(Match{entry, referred_column, interop::get_item(entry, K("table_name")), false});
    };
    std::vector<py::object> referring;
    if (PyUnicode_CheckExact(table.ptr()) && key_index.referring(a[1].ptr(), table.ptr(), referring)) {
        for (py::object& entry : referring) consider(entry);
    } else {
        each(a[1], consider);
    }
    if (matches.empty()) return result;
    for (size_t i = 0; i < matches.size(); ++i)
        for (size_t j = 0; j < matches.size(); ++j)
            if (i != j && interop::equal(matches[i].constrained_table, matches[j].constrained_table))
                matches[i].multiple = true;

    py::object MetaForeignColumn = globals(K("MetaForeignColumn"));
    py::object column_attribute = globals(K("column_attribute"));
    py::object inspector = get(self, K("inspector"));
    each(columns, [&](py::object column) {
        py::object name = get(column, K("name"));  // the attribute; the database name may differ
        py::object db_name = attr_or_none(column, K("db_name"));
        if (db_name.is_none()) db_name = name;
        for (Match& m : matches) {
            if (!interop::equal(db_name, m.referred_column)) continue;
            py::object entry = m.entry;
            py::object constrained = m.constrained_table;
            py::object referred_table = interop::get_item(entry, K("referred_table"));
            py::object constrained_column = first(interop::get_item(entry, K("constrained_columns")));
            py::object constrained_class = run(op_get_class_name, self, &get_class_name, constrained);
            py::object record = call_kw(
                MetaForeignColumn,
                INTEROP_KWNAMES("schema_name", "constrained_table", "constrained_class", "constrained_column",
                                "constrained_name", "referred_table", "referred_class", "referred_column",
                                "referred_name", "alias_index", "multiple_paths", "referred_db_column"),
                schema, constrained, constrained_class,
                call(column_attribute, inspector, constrained, schema, constrained_column, constrained_class),
                run_static(op_get_file_name, self, &get_file_name, constrained), referred_table,
                run(op_get_class_name, self, &get_class_name, referred_table), name,
                run_static(op_get_file_name, self, &get_file_name, referred_table), interop::get_item(entry, K("alias_index")),
                py::bool_(m.multiple), m.referred_column);
            result.append(record);
        }
    });
    return result;
}

bool is_key(py::handle column) { return truthy(get(column, K("is_primary"))); }

}  // namespace

bool has_foreign_key(py::handle column) {
    py::object fk = get(column, K("foreign_key"));
    return !fk.is_none() && truthy(fk);
}
// A foreign key that takes part in a relationship: not one into another schema.
bool has_relationship(py::handle fk) {
    return !fk.is_none() && truthy(fk) && attr_or_none(fk, K("referred_schema")).is_none();
}

namespace {

// get_database_columns(self): keys, then columns with a foreign key, then the rest
py::object get_database_columns(Args& a) {
    py::object columns = get(a[0], K("_columns"));
    py::list keys, linked, rest;
    each(columns, [&](py::object column) {
        if (is_key(column))
            keys.append(column);
        else if (has_foreign_key(column))
            linked.append(column);
        else
            rest.append(column);
    });
    py::list result;
    for (py::list* group : {&keys, &linked, &rest})
        for (py::handle column : *group) result.append(column);
    return result;
}

// get_base_columns(self): no keys and none of _default_field
py::object get_base_columns(Args& a) {
    py::object defaults = get(a[0], K("_default_field"));
    py::list result;
    each(get(a[0], K("_columns")), [&](py::object column) {
        if (!interop::contains(defaults, get(column, K("name"))) && !is_key(column)) result.append(column);
    });
    return result;
}

// A column named like a credential (a password hash, a token, a secret) by the masking
// rule of the logs: the generated API never sends it back.
bool is_credential(py::handle column) {
    py::object name = get(column, K("name"));
    if (PyUnicode_Check(name.ptr()) && interop::is_credential_key(name)) return true;
    py::object db_name = attr_or_none(column, K("db_name"));
    return PyUnicode_Check(db_name.ptr()) && interop::is_credential_key(db_name);
}

// get_response_columns(self): none of _default_response_field and no credential
py::object get_response_columns(Args& a) {
    py::object defaults = get(a[0], K("_default_response_field"));
    py::list result;
    each(get(a[0], K("_columns")), [&](py::object column) {
        if (!interop::contains(defaults, get(column, K("name"))) && !is_credential(column)) result.append(column);
    });
    return result;
}

// get_comment(self): the table comment where the data source has schemas, else ""
py::object get_comment(Args& a) {
    if (!truthy(get(a[0], K("support_schema")))) return u("");
    py::object answer = call_method(get(a[0], K("inspector")), K("get_table_comment"),
                                    get(a[0], K("table_or_view_name")), get(a[0], K("schema_name")));
    return interop::get_item(answer, K("text"));
}

// ---------------------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------------------

// A column whose name can't be a field name of the generated models (no identifier, or a
// name the generated module imports or defines) gets a safe attribute name; the database
// name stays on the record (db_name) for the SQL.
void name_attributes(py::handle columns, py::handle class_name) {
    py::list names, records;
    each(columns, [&](py::object column) {
        names.append(get(column, K("name")));
        records.append(column);
    });
    py::object attributes = call(globals(K("attribute_names")), names, class_name);
    for (size_t i = 0; i < records.size(); ++i) {
        py::object attribute = interop::steal(PySequence_GetItem(attributes.ptr(), static_cast<Py_ssize_t>(i)));
        if (interop::equal(attribute, names[i])) continue;
        interop::set_attr(records[i], K("db_name"), names[i]);
        interop::set_attr(records[i], K("name"), attribute);
    }
}

// Names that become package, module, class and field names are checked before anything
// is reflected; a name that is no text is left to the steps that reject it. The schema
// checked is the one the package is named after (the requested one, else the default).
void check_schema_and_name(py::handle self, py::handle table, py::handle schema, py::handle final_schema) {
    if (PyUnicode_Check(final_schema.ptr()) && non_empty(final_schema) && !is_safe_name(final_schema))
        refuse(self, py::none(), table, "schema name", final_schema);
    if (PyUnicode_Check(table.ptr()) && !is_safe_name(table)) refuse(self, schema, table, "name", table);
}

// The file and class names through the object's own operations, each checked.
py::object checked_file_name(py::handle self, py::handle table, py::handle schema) {
    py::object file_name = run_static(op_get_file_name, self, &get_file_name, table);
    if (!is_safe_name(file_name)) refuse(self, schema, table, "file name", file_name);
    return file_name;
}

py::object checked_class_name(py::handle self, py::handle table, py::handle schema) {
    py::object class_name = run(op_get_class_name, self, &get_class_name, table);
    if (!is_safe_name(class_name)) refuse(self, schema, table, "class name", class_name);
    return class_name;
}

// check_name(cls, table_or_view_name, schema_name, default_schema_name): the checks of the
// constructor's names, without reflecting anything, on a bare instance of `cls` (so a
// derived class's name operations take part): the constructor's error for a refused name,
// None otherwise. Lets a caller check every name of a schema before it writes a module.
py::object check_name(Args& a) {
    py::handle cls = a[0];
    py::object table = a[1], schema = a[2], default_schema = a[3];
    py::object self = call_method(cls, K("__new__"), cls);
    check_schema_and_name(self, table, schema, non_empty(schema) ? schema : default_schema);
    checked_file_name(self, table, schema);
    checked_class_name(self, table, schema);
    return py::none();
}

// __init__(self, *, inspector, table_or_view_name, schema_name, default_schema_name,
//          support_schema, parent_foreign_keys)
py::object blueprint_init(Args& a) {
    py::handle self = a[0];
    py::object inspector = a[1], table = a[2], schema = a[3], default_schema = a[4], support = a[5],
               foreign_keys = a[6];

    py::object final_schema = non_empty(schema) ? schema : default_schema;
    check_schema_and_name(self, table, schema, final_schema);

    interop::set_attr(self, K("inspector"), inspector);
    interop::set_attr(self, K("schema_name"), schema);
    interop::set_attr(self, K("support_schema"), support);
    interop::set_attr(self, K("table_or_view_name"), table);
    py::object file_name = checked_file_name(self, table, schema);
    interop::set_attr(self, K("file_name"), file_name);
    py::object class_name = checked_class_name(self, table, schema);
    interop::set_attr(self, K("class_name"), class_name);
    interop::set_attr(self, K("_child_foreign_keys"),
        run(op_get_child_foreign_keys, self, &get_child_foreign_keys, foreign_keys));
    interop::set_attr(self, K("child_columns"), py::list());
    py::object columns = run(op_get_columns, self, &get_columns);
    name_attributes(columns, class_name);
    interop::set_attr(self, K("_columns"), columns);
    interop::set_attr(self, K("parent_columns"), run(op_get_parent_columns, self, &get_parent_columns, foreign_keys));
    interop::set_attr(self, K("base_columns"), run(op_get_base_columns, self, &get_base_columns));
    interop::set_attr(self, K("database_columns"), run(op_get_database_columns, self, &get_database_columns));
    interop::set_attr(self, K("response_columns"), run(op_get_response_columns, self, &get_response_columns));
    interop::set_attr(self, K("comment"), run(op_get_comment, self, &get_comment));
    interop::set_attr(self, K("entity_imports"), run(op_get_entity_imports, self, &get_entity_imports));
    interop::set_attr(self, K("init_file"), call(globals(K("MetaInitFile"))));
    interop::set_attr(self, K("table_args"), run(op_get_table_args, self, &get_table_args));
    interop::set_attr(self, K("schema_name"), final_schema);
    return py::none();
}

}  // namespace
}  // namespace table_blueprint

using namespace table_blueprint;

VARNOLT_MODULE(table_blueprint, m) {
    interop::PackageImports uses({
        "varnolt_core.generate.column_blueprint",
        "varnolt_core.generate.meta_foreign",
        "varnolt_core.generate.meta_init_file",
        "varnolt_core.generate.column_types",
    });
    globals.bind(m);

    m.attr("ColumnBlueprint") = uses("varnolt_core.generate.column_blueprint", "ColumnBlueprint");
    m.attr("MetaForeignColumn") = uses("varnolt_core.generate.meta_foreign", "MetaForeignColumn");
    m.attr("MetaInitFile") = uses("varnolt_core.generate.meta_init_file", "MetaInitFile");
    m.attr("describe_column_type") = uses("varnolt_core.generate.column_types", "describe");
    m.attr("column_catalog") = uses("varnolt_core.generate.column_types", "catalog_of");
    m.attr("generated_expression") = uses("varnolt_core.generate.column_types", "generated_expression");
    m.attr("attribute_names") = uses("varnolt_core.generate.meta_foreign", "attribute_names");
    m.attr("column_attribute") = uses("varnolt_core.generate.meta_foreign", "column_attribute");
    m.attr("UnsafeNameError") = uses("varnolt_core.generate.meta_foreign", "UnsafeNameError");

    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    interop::ClassBuilder c(
        m, "TableBlueprint",
        "The description of one table for the code templates, complete when constructed.");
    py::list default_field;
    for (const char* name : {"create_by", "create_at", "update_by", "update_at", "tenant_id"})
        default_field.append(u(name));
    py::list default_response_field;
    default_response_field.append(u("tenant_id"));
    c.attr("_default_field", default_field);
    c.attr("_default_response_field", default_response_field);
    c.attr("_object_kind", u("table"));

    c.method("__init__",
             {arg("self"), kwonly("inspector"), kwonly("table_or_view_name"), kwonly("schema_name"),
              kwonly("default_schema_name"), kwonly("support_schema"), kwonly("parent_foreign_keys")},
             &blueprint_init, "Reflect the table and fill every attribute.");
    c.classmethod("check_name",
                  {arg("cls"), arg("table_or_view_name"), arg("schema_name"), arg("default_schema_name")},
                  &check_name,
                  "Refuse, as the constructor would, a name that can't become the generated code's names.");
    c.method("get_database_columns", {arg("self")}, &get_database_columns,
             "The columns of the table model: keys, then columns with a foreign key, then the rest.");
    c.method("get_base_columns", {arg("self")}, &get_base_columns,
             "The columns of the create and update schemas: no keys, no audit or tenant columns.");
    c.method("get_response_columns", {arg("self")}, &get_response_columns,
             "The columns of the response model: all but the tenant column.");
    c.method("get_columns", {arg("self")}, &get_columns, "Reflect the table's columns.");
    c.staticmethod("get_sa_type", {arg("column_type"), arg("is_primary")}, &get_sa_type,
                   "The SQLAlchemy type name the generated field names explicitly, or None.");
    c.method("get_comment", {arg("self")}, &get_comment, "The table comment.");
    c.staticmethod("_get_file_name", {arg("table_or_view_name").ann(str_t)}, &get_file_name);
    c.method("_get_class_name", {arg("self"), arg("table_or_view_name").ann(str_t)}, &get_class_name);
    c.method("_get_import_datetime", {arg("self")}, &get_import_datetime);
    c.method("_get_import_decimal", {arg("self")}, &get_import_decimal);
    c.method("_get_import_type", {arg("self")}, &get_import_type);
    c.method("get_import_varnolt_core", {arg("self")}, &get_import_varnolt_core,
             "The import line of the package's own names.");
    c.method("_get_entity_imports", {arg("self")}, &get_entity_imports);
    c.method("_get_table_args", {arg("self")}, &get_table_args);
    c.method("_get_import_foreign_key", {arg("self")}, &get_import_foreign_key);
    c.method("_get_foreign_key", {arg("self")}, &get_foreign_key);
    c.method("get_import_sqlmodel", {arg("self")}, &get_import_sqlmodel,
             "The import line of the model base.");
    c.method("_get_import_sqlalchemy", {arg("self")}, &get_import_sqlalchemy);
    c.method("_reflect_type", {arg("self"), arg("column_type"), arg("column_name"), arg("is_key")}, &reflect_type,
             "(value type, SQL type, import line) of a reflected column type.");
    c.method("_add_child_columns", {arg("self"), arg("foreign_key")}, &add_child_columns);
    c.method("_get_parent_columns", {arg("self"), arg("parent_foreign_keys")}, &get_parent_columns);
    c.method("_get_child_foreign_keys", {arg("self"), arg("parent_foreign_keys")}, &get_child_foreign_keys);
    py::object cls = c.build();

    // what an unchanged subclass finds in its MRO
    for (interop::Original* op : kOps) op->remember(cls);
}
