// varnolt_core.tools.select_composer: SelectComposer, the query composer.
//
// Turns a QueryRequest into SQL conditions, projections and orderings of a table model and
// shapes the fetched rows into lists of plain mappings or into trees.
//
// Every operation is reachable from Python and goes through the class it was called on, so
// subclasses can replace companions. The row loops (build_list, the tree builders) are the
// hot paths: when the companion they would call is this module's own implementation, they
// run it inline over the CPython C API instead of making a Python call per value; any
// override is called for every value, exactly as the plain algorithm would.
//
// The module is split by concern; select_composer.hpp lists its parts.
#include "select_composer.hpp"

#include <interop/module_init.hpp>

#include <algorithm>
#include <vector>

namespace select_composer {

interop::ModuleGlobals globals;

// text.upper(); plain ASCII text is upper-cased here, anything else by its own upper().
py::object upper_of(py::handle text) {
    PyObject* t = text.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
        const Py_UCS1* in = PyUnicode_1BYTE_DATA(t);
        bool has_lower = false;
        for (Py_ssize_t i = 0; i < n && !has_lower; ++i) has_lower = in[i] >= 'a' && in[i] <= 'z';
        if (!has_lower) return py::reinterpret_borrow<py::object>(text);
        PyObject* out = PyUnicode_New(n, 127);
        if (!out) throw_py();
        Py_UCS1* o = PyUnicode_1BYTE_DATA(out);
        for (Py_ssize_t i = 0; i < n; ++i) o[i] = (in[i] >= 'a' && in[i] <= 'z') ? in[i] - 32 : in[i];
        return steal(out);
    }
    return steal(PyObject_CallMethodNoArgs(t, K("upper")));
}

// Reads m[name] from an attribute mapping; a missing name is the host's KeyError naming it.
PyObject* mapping_value(PyObject* m, PyObject* name) {  // new reference
    if (PyDict_Check(m)) {
        PyObject* v = PyDict_GetItemWithError(m, name);
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (!PyErr_Occurred()) raise_key_error(name);
        throw_py();
    }
    PyObject* v = PyObject_GetItem(m, name);
    if (!v) throw_py();
    return v;
}

const char* const kOpNames[OP_COUNT] = {
    "_get_result_fields",      "_format_datetime",
    "_get_fields_and_alias",   "_get_where",
    "_build_simple_condition", "get_condition_python_value",
    "_build_logic_operation",  "_build_tree_convert_dict",
    "_build_tree_by_pid",      "method_name",
};
interop::Original g_ops[OP_COUNT] = {
    interop::Original{kOpNames[OP_GET_RESULT_FIELDS]},
    interop::Original{kOpNames[OP_FORMAT_DATETIME]},
    interop::Original{kOpNames[OP_GET_FIELDS_AND_ALIAS]},
    interop::Original{kOpNames[OP_GET_WHERE]},
    interop::Original{kOpNames[OP_BUILD_SIMPLE_CONDITION]},
    interop::Original{kOpNames[OP_GET_CONDITION_PYTHON_VALUE]},
    interop::Original{kOpNames[OP_BUILD_LOGIC_OPERATION]},
    interop::Original{kOpNames[OP_BUILD_TREE_CONVERT_DICT]},
    interop::Original{kOpNames[OP_BUILD_TREE_BY_PID]},
    interop::Original{kOpNames[OP_METHOD_NAME]},
};
PyObject* g_own_convert = nullptr;     // column_probe's convert_datetime_iso_to_standard
PyObject* g_own_fit = nullptr;         // column_probe's fit_column_value
PyObject* g_own_fit_values = nullptr;  // and its fit_column_values, for lists

Companion companion(py::handle owner, Op op) {
    Companion c;
    c.callable = getattr_k(owner, g_ops[op].name());
    c.own = g_ops[op].is(c.callable);
    if (PyMethod_Check(c.callable.ptr()))
        c.receiver = py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(c.callable.ptr()));
    return c;
}

// ---------------------------------------------------------------------------------------
// Mapped attributes: what a request may name
// ---------------------------------------------------------------------------------------

// Whether the mapped column property `prop`, reached under the attribute `name`, holds a
// credential: the attribute or its database column is named like one (the masking rule).
bool credential_column(py::handle name, py::handle prop) {
    if (interop::is_credential_key(name)) return true;
    py::object columns = getattr_(prop, "columns");
    Py_ssize_t n = PyObject_Length(columns.ptr());
    if (n < 0) throw_py();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object column = steal(PySequence_GetItem(columns.ptr(), i));
        py::object column_name = getattr_(column, "name");
        if (interop::is_credential_key(column_name)) return true;
    }
    return false;
}

// The class attribute `name` of model_class when it is a mapped column attribute, else an
// empty object. Methods, `metadata`, dunder names, relationships and plain class attributes
// are treated as absent, so a request can only ever reach real columns; so are credential
// columns, so that no condition, field entry or sort entry can read them and the answer to
// naming one is the answer to naming no column at all.
py::object column_attribute(py::handle model_class, py::handle name) {
    auto [attr, prop] = interop::mapped_column(model_class, name);
    if (attr && credential_column(name, prop)) return {};
    return attr;
}

// The relationship attribute `name` of model_class, or an empty object.
py::object relationship_property(py::handle model_class, py::handle name) {
    return interop::mapped_relationship(model_class, name).second;
}

namespace {

// ---------------------------------------------------------------------------------------
// Field entries: "name" or "name as alias"
// ---------------------------------------------------------------------------------------

bool is_word(Py_UCS4 ch) { return ch == '_' || Py_UNICODE_ISALNUM(ch); }
bool is_a(Py_UCS4 ch) { return ch == 'a' || ch == 'A'; }
bool is_s(Py_UCS4 ch) { return ch == 's' || ch == 'S' || ch == 0x17F; }  // ſ folds to s

}  // namespace

// Parses one entry with the same rules as re.match(r"^(\w+)(?:\s+as\s+(\w+))?$", entry.strip(),
// re.IGNORECASE) on str: \w is str.isalnum() or "_", \s is str.isspace().
py::tuple parse_field_entry(py::handle expr) {
    interop::check_exact("_get_fields_and_alias", "expr", expr, {&PyUnicode_Type}, false);
    PyObject* s = expr.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };

    Py_ssize_t i = begin;
    while (i < end && is_word(at(i))) ++i;
    const Py_ssize_t name_end = i;
    bool ok = name_end > begin;
    Py_ssize_t alias_begin = -1;
    if (ok && i < end) {
        Py_ssize_t j = i;
        while (j < end && Py_UNICODE_ISSPACE(at(j))) ++j;
        ok = j > i && j + 2 <= end && is_a(at(j)) && is_s(at(j + 1));
        if (ok) {
            j += 2;
            Py_ssize_t k = j;
            while (k < end && Py_UNICODE_ISSPACE(at(k))) ++k;
            ok = k > j && k < end;
            alias_begin = k;
            while (k < end && is_word(at(k))) ++k;
            ok = ok && k == end;
        }
    }
    if (!ok) {
        py::object trimmed = steal(PyUnicode_Substring(s, begin, end));
        raise_value_error(concat({u("无法解析字段表达式: "), shown(trimmed)}));
    }
    py::object name = steal(PyUnicode_Substring(s, begin, name_end));
    py::object alias = alias_begin < 0 ? name : steal(PyUnicode_Substring(s, alias_begin, end));
    return py::make_tuple(name, alias);
}

// cls._get_fields_and_alias(entry) -> (name, alias)
std::pair<py::object, py::object> parse_with(const Companion& parser, py::handle entry) {
    py::object pair = parser.own ? py::object(parse_field_entry(entry)) : call(parser.callable, entry);
    return unpack2(pair);
}

// The refusal of a request that names a field the model does not offer.
[[noreturn]] void raise_no_field(py::handle model_class, py::handle field) {
    raise_value_error(concat({fmt_of(getattr_(model_class, "__name__")), u("中没有'"), shown(field), u("'字段")}));
}

py::str unfit_message(py::handle name, interop::Unstorable what) {
    if (what == interop::Unstorable::non_finite)
        return concat({fmt_of(name), u(" 的值不能是 NaN、Infinity 或超出浮点数范围的数")});
    return concat({fmt_of(name), u(" 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）")});
}

void refuse_unfit(py::handle name, interop::Unstorable what) {
    if (what != interop::Unstorable::none) raise_value_error(unfit_message(name, what));
}

void check_field_count(py::handle fields, py::handle model_class) {
    if (!PyList_Check(fields.ptr()) && !PyTuple_Check(fields.ptr())) return;
    static interop::Cached inspect{"sqlalchemy", "inspect"};
    py::object mapper = call_kw(inspect(), INTEROP_KWNAMES("raiseerr"), model_class, py::bool_(false));
    if (mapper.is_none()) return;  // no table: the entries select nothing
    const Py_ssize_t columns = py::len(getattr_(mapper, "column_attrs"));
    if (PySequence_Fast_GET_SIZE(fields.ptr()) <= columns) return;
    raise_value_error(concat({u("fields 不能超过 "), text_of(py::int_(columns)), u(" 个（"),
                              fmt_of(getattr_(model_class, "__name__")), u(" 的字段数）")}));
}

// get_order_by(query, model_class)
py::object get_order_by(Args& a) {
    py::handle query = a[0], model_class = a[1];
    py::list out;
    std::vector<py::object> sorted;  // the columns sorted by so far
    py::object it = steal(PyObject_GetIter(getattr_(query, "orderby").ptr()));
    while (PyObject* s = PyIter_Next(it.ptr())) {
        py::object sort = steal(s);
        py::object column = column_attribute(model_class, getattr_(sort, "field"));
        // A sort entry naming no column is passed over, like an absent projection entry;
        // handing None on would silently discard the orderings before it.
        if (!column) continue;
        py::object order = steal(PyObject_CallMethodNoArgs(getattr_(sort, "order").ptr(), K("lower")));
        // A column sorted by again changes no order: passed over, so a request can't make
        // more sort terms than the table has columns (SQLite takes at most 2000).
        if (std::any_of(sorted.begin(), sorted.end(), [&](const py::object& c) { return c.is(column); })) continue;
        // a type the database can't order (PostgreSQL's json, xml, point ...) is the caller's
        // mistake, not a failed statement
        py::object type_name = call(global("unordered_type"), getattr_(getattr_(column, "expression"), "type"),
                                    statement_dialect());
        if (!type_name.is_none())
            raise_value_error(concat({fmt_of(getattr_(sort, "field")), u(" 的类型 "), text_of(type_name),
                                      u(" 不能排序")}));
        sorted.push_back(column);
        if (is_text(order, "desc"))
            out.append(steal(PyObject_CallMethodNoArgs(column.ptr(), K("desc"))));
        else
            out.append(column);
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// get_fields(cls, query, model_class)
py::object get_fields(Args& a) {
    py::handle cls = a[0], query = a[1], model_class = a[2];
    Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
    py::list out;
    py::object fields = getattr_(query, "fields");
    check_field_count(fields, model_class);
    py::object it = steal(PyObject_GetIter(fields.ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        py::object entry = steal(e);
        auto [name, alias] = parse_with(parser, entry);
        py::object column = column_attribute(model_class, name);
        if (column) out.append(column);
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// _get_fields_and_alias(expr)
py::object get_fields_and_alias(Args& a) { return parse_field_entry(a[0]); }

// _check_shaping(cls, query, model_class, response_class=None)
//
// What a request names for the shaping of its rows, checked before any row is fetched: the
// tree settings (check_tree_settings) of a tree, then the field entries (`fields`, and a
// tree's `children_fields`) through the class's parser. Each is refused with ValueError as
// the shaping would refuse it, so what remains to go wrong while rows are shaped is the
// stored data's, not the request's.
py::object check_shaping(Args& a) {
    py::handle cls = a[0], query = a[1], model_class = a[2], response_class = a[3];
    Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
    auto parse_all = [&](py::handle entries) {
        if (entries.is_none() || !truthy(entries)) return;
        py::object it = steal(PyObject_GetIter(entries.ptr()));
        while (PyObject* e = PyIter_Next(it.ptr())) {
            py::object entry = steal(e);
            parse_with(parser, entry);
        }
        if (PyErr_Occurred()) throw_py();
    };
    py::object tree;
    if (is_text(getattr_(query, "format"), "tree")) {
        tree = getattr_(query, "tree");
        check_tree_settings(tree, model_class, response_class.is_none() ? model_class : response_class);
    }
    py::object fields = getattr_(query, "fields");
    if (truthy(fields)) check_field_count(fields, model_class);
    parse_all(fields);
    if (tree && truthy(tree)) parse_all(getattr_(tree, "children_fields"));
    return py::none();
}

// check_query_request(cls, query)
py::object check_query_request(Args& a) {
    py::handle query = a[1];
    auto reject = [](const char* loc_type, py::handle msg) {
        call_kw(global("raise_request_validation_error"), INTEROP_KWNAMES("loc_type", "msg"), u(loc_type),
                msg);
    };
    // No text of the request may hold a lone surrogate, and no number be NaN or infinite:
    // neither can be written back as JSON (a refusal repeats names), nor stored.
    static interop::Cached records{"pydantic", "BaseModel"};
    for (const char* part : {"type", "conditions", "fields", "orderby", "format", "tree"}) {
        interop::Unstorable what = interop::unstorable_value(getattr_k(query, interop::intern(part)), records(),
                                                             interop::Cycles::too_deep);
        if (what != interop::Unstorable::none) {
            reject(part, unfit_message(u(part), what));
            return py::none();
        }
    }
    py::object conditions = getattr_(query, "conditions");
    if (!conditions.is_none() && py::len(conditions) == 0) setattr_(query, "conditions", py::none());
    // Conditions without a group type are joined with AND, the request's default, rather than
    // left out.
    if (!conditions.is_none() && py::len(conditions) > 0 && getattr_(query, "type").is_none())
        setattr_(query, "type", u("AND"));
    // A field entry given twice selects nothing more: it is taken once.
    py::object fields = getattr_(query, "fields");
    if (PyList_Check(fields.ptr()) && PyList_GET_SIZE(fields.ptr()) > 1) {
        py::tuple entries = as_tuple(fields);
        py::object seen = steal(PySet_New(nullptr));
        py::list kept;
        for (py::handle entry : entries) {
            if (PyUnicode_CheckExact(entry.ptr())) {
                const int known = PySet_Contains(seen.ptr(), entry.ptr());
                if (known < 0) throw_py();
                if (known) continue;
                if (PySet_Add(seen.ptr(), entry.ptr()) < 0) throw_py();
            }
            if (PyList_Append(kept.ptr(), entry.ptr()) < 0) throw_py();
        }
        if (PyList_GET_SIZE(kept.ptr()) < PyTuple_GET_SIZE(entries.ptr())) setattr_(query, "fields", kept);
    }

    py::object format = getattr_(query, "format");
    if (!truthy(format)) {
        format = truthy(getattr_(query, "tree"))   ? u("tree")
                 : truthy(getattr_(query, "page")) ? u("page")
                                                   : u("list");
        setattr_(query, "format", format);
    }
    if (is_text(format, "tree")) {
        setattr_(query, "page", py::int_(1));
        if (!truthy(getattr_(query, "size"))) setattr_(query, "size", py::int_(100));
        py::object tree = getattr_(query, "tree");
        if (!truthy(tree) || !truthy(getattr_(tree, "field_tag"))) {
            reject("tree", u("format = tree 时，必须设置 query.tree.field_tag"));
            return py::none();
        }
        py::object field_children = getattr_(tree, "field_children");
        if (truthy(field_children) && !truthy(getattr_(tree, "children_tag"))) {
            reject("tree", concat({u("包含子查询 field_children:"), shown(field_children),
                                   u(" 时，必须设置 query.tree.children_tag")}));
            return py::none();
        }
        if (truthy(getattr_(tree, "field_pid")) != truthy(getattr_(tree, "field_id"))) {
            reject("tree", u("tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"));
            return py::none();
        }
    } else if (is_text(format, "page") && !truthy(getattr_(query, "page"))) {
        reject("page", u("format = page 时，必须设置 page，如: page = 1"));
        return py::none();
    }
    if (!truthy(getattr_(query, "size"))) setattr_(query, "size", py::int_(20));
    return py::none();
}

}  // namespace select_composer

using namespace select_composer;

VARNOLT_MODULE(select_composer, m) {
    interop::PackageImports uses({
        "varnolt_core.models.column_types",
        "varnolt_core.tools.column_probe",
        "varnolt_core.tools.tenant_guard",
        "varnolt_core.exception.error_types",
        "varnolt_core.schemas.query_request",
        "varnolt_core.type.var",
        "varnolt_core.utils.base64_bytes",
    });
    import_datetime();

    globals.bind(m);

    // The module's imports, kept in its namespace and read from there at call time.
    m.attr("logging") = py::module_::import("logging");
    m.attr("re") = py::module_::import("re");
    py::module_ dt = py::module_::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("date") = dt.attr("date");
    m.attr("time") = dt.attr("time");
    py::module_ sqlmodel = py::module_::import("sqlmodel");
    m.attr("and_") = sqlmodel.attr("and_");
    m.attr("or_") = sqlmodel.attr("or_");
    m.attr("AutoString") = sqlmodel.attr("AutoString");
    m.attr("SQLModel") = sqlmodel.attr("SQLModel");
    m.attr("BigInteger") = py::module_::import("sqlalchemy").attr("BigInteger");
    py::module_ probe = uses("varnolt_core.tools.column_probe");
    m.attr("convert_datetime_iso_to_standard") = probe.attr("convert_datetime_iso_to_standard");
    m.attr("get_class_fields_with_sa_type") = probe.attr("get_class_fields_with_sa_type");
    m.attr("fit_column_value") = probe.attr("fit_column_value");
    m.attr("statement_dialect") = probe.attr("statement_dialect");
    m.attr("statement_charsets") = probe.attr("statement_charsets");
    m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard").attr("TenantManager");
    m.attr("raise_request_validation_error") =
        uses("varnolt_core.exception.error_types").attr("raise_request_validation_error");
    py::module_ schemas = uses("varnolt_core.schemas.query_request");
    for (const char* n : {"QuerySimpleCondition", "QueryLogicOperation", "Condition", "QueryRequest"})
        m.attr(n) = schemas.attr(n);
    py::module_ var = uses("varnolt_core.type.var");
    m.attr("SQLModelDB") = var.attr("SQLModelDB");
    m.attr("SQLModelResponse") = var.attr("SQLModelResponse");
    m.attr("bytes_from_base64") = uses("varnolt_core.utils.base64_bytes").attr("bytes_from_base64");
    py::module_ column_types = uses("varnolt_core.models.column_types");
    for (const char* n : {"DbText", "text_form", "unordered_type"}) m.attr(n) = column_types.attr(n);

    g_own_convert = m.attr("convert_datetime_iso_to_standard").ptr();
    Py_INCREF(g_own_convert);
    g_own_fit = m.attr("fit_column_value").ptr();
    Py_INCREF(g_own_fit);
    g_own_fit_values = py::object(probe.attr("fit_column_values")).release().ptr();

    interop::ClassBuilder c(
        m, "SelectComposer",
        "Converter of a QueryRequest into query conditions for table models; it also converts "
        "condition values, selects fields and orderings, and shapes result rows into lists "
        "and trees.");
    using interop::Param;
    auto none = [] { return py::none(); };
    c.classmethod("build_list",
                  {arg("cls"), arg("column_probes"), arg("items"), arg("model_class"),
                   arg("response_class").def(none())},
                  build_list, "Shapes fetched rows into a list of plain mappings.");
    c.classmethod("_get_result_fields", {arg("cls"), arg("column_probes"), arg("result_fields")},
                  get_result_fields,
                  "Pairs the names read from each row with the keys written into its mapping.");
    c.classmethod("_format_datetime", {arg("cls"), arg("value")}, format_datetime,
                  "Turns date, time and date-and-time values into text; other values pass unchanged.");
    c.staticmethod("get_order_by", {arg("query"), arg("model_class")}, get_order_by,
                   "The ordering list of a query request.");
    c.classmethod("get_fields", {arg("cls"), arg("query"), arg("model_class")}, get_fields,
                  "The select list of a query request's field entries.");
    c.staticmethod("_get_fields_and_alias", {arg("expr").str()}, get_fields_and_alias,
                   "Parses one field entry, 'name' or 'name as alias', into (name, alias).");
    c.classmethod("get_where", {arg("cls"), arg("condition"), arg("model_class")}, get_where,
                  "Builds the SQL condition of a condition tree, joined with the tenant filter.");
    c.staticmethod("_get_where", {arg("condition"), arg("model_class")}, get_where_static,
                   "Recursive builder of the query condition.");
    c.classmethod("_build_simple_condition", {arg("cls"), arg("condition"), arg("model_class")},
                  build_simple_condition, "Builds the column expression of one simple condition.");
    c.staticmethod("get_condition_python_value", {arg("field"), arg("field_type"), arg("field_value")},
                   get_condition_python_value,
                   "Converts a condition value to the Python type of its column.");
    c.staticmethod("_build_logic_operation", {arg("operation"), arg("model_class")}, build_logic_operation,
                   "Builds the AND or OR of a logic operation's members.");
    c.classmethod("_build_tree_convert_dict",
                  {arg("cls"), arg("items"), kwonly("field_children").str().or_none(),
                   kwonly("tag").str().or_none(), kwonly("model_class")},
                  build_tree_convert_dict, "Turns rows into tree nodes.");
    c.classmethod("_get_response_class_from_items_0", {arg("cls"), arg("item")},
                  get_response_class_from_items_0,
                  "The response model of a row's model class, found by naming convention.");
    c.classmethod(
        "_build_tree_by_pid",
        {arg("cls"), arg("dict_items"), arg("field_id"), arg("field_pid"), arg("tag"), arg("fields")},
        build_tree_by_pid, "Hangs nodes under their parents by id and parent id.");
    c.classmethod("method_name", {arg("cls"), arg("fields"), arg("item"), arg("tag")}, method_name,
                  "Keeps the selected fields of a node of the given tag under their aliases.");
    c.classmethod(
        "build_tree",
        {arg("cls"), arg("items"), kwonly("query"), kwonly("model_class"), kwonly("response_class")},
        build_tree, "Shapes fetched rows into a tree of plain mappings.");
    c.classmethod("_reset_select_fields_with_tag", {arg("cls"), arg("items"), arg("tag"), arg("fields")},
                  reset_select_fields_with_tag,
                  "Adds aliased copies of selected fields to the nodes of a tag.");
    c.classmethod("_result_select_fields",
                  {arg("cls"), arg("item"), arg("item_keys"), arg("fields"), arg("result_item")},
                  result_select_fields, "Copies the selected fields of a node under their aliases.");
    c.classmethod("check_query_request", {arg("cls"), arg("query")}, check_query_request,
                  "Checks a query request and fills in its defaults in place.");
    c.classmethod("_check_shaping",
                  {arg("cls"), arg("query"), arg("model_class"), arg("response_class").def(none())},
                  check_shaping,
                  "Refuses (ValueError), before any row is fetched, what a checked request names that its "
                  "rows could not be shaped by: tree settings naming nothing, field entries that don't parse.");
    py::object cls = c.build();

    for (interop::Original& op : g_ops) op.remember(cls);

    interop::def(m, "credential_fields", {arg("field_class"), arg("model_class").def(none())}, credential_fields,
                 "The declared fields of a table or response model that hold credentials (named "
                 "like one by the masking rule, or mapping a column so named, on the model itself or "
                 "on model_class, the table model whose rows it answers): no answer carries them, "
                 "and conditions, field and sort entries treat them as absent.");
}

