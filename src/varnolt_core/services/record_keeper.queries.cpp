// varnolt_core.services.record_keeper: lookups and query requests, and the statements of
// their common shapes, built once and kept.
#include "record_keeper.hpp"

#include <interop/value_check.hpp>

#include <optional>
#include <string>
#include <vector>

namespace record_keeper {

// ---------------------------------------------------------------------------------------
// Statements built once
// ---------------------------------------------------------------------------------------
//
// The statements of the common shapes (a lookup by one column, the rows and the count of a
// request without conditions, fields or order, each with or without the tenant filter) are
// built on the first request of their shape and kept, with the names their compiled form
// gives to the values that differ from one request to the next. Later requests of that
// shape execute the kept statement with their own values as parameters: SQLAlchemy finds
// its compiled form without working out the statement's cache key again, and the SQL and
// its parameters are the ones a new statement would give. The conditions are still asked
// of their builders on every request, in the same order, and a condition of any other form
// (a replaced builder, say) takes the general path, as does everything while `select`,
// `func` or the class's statement companions are not our own.

interop::Cached own_select{"sqlmodel", "select"};
interop::Cached own_func{"sqlalchemy", "func"};
interop::Cached binary_expression{"sqlalchemy.sql.elements", "BinaryExpression"};
interop::Cached clause_list{"sqlalchemy.sql.elements", "BooleanClauseList"};
interop::Cached bind_parameter{"sqlalchemy.sql.elements", "BindParameter"};
interop::Cached equal_operator{"operator", "eq"};
interop::Cached and_operator{"operator", "and_"};

constexpr Py_ssize_t kKeptStatements = 256;  // shapes × data sources; emptied when full
PyObject* kept = nullptr;                    // {shape: (statement, parameter names)}

bool exact_type(py::handle value, interop::Cached& type) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type().ptr();
}

interop::Cached async_session{"sqlmodel.ext.asyncio.session", "AsyncSession"};

// Kept statements run on real sessions only (they take the values as `params`).
bool keeps_statements(py::handle db) {
    int real = PyObject_IsInstance(db.ptr(), async_session().ptr());
    if (real < 0) throw py::error_already_set();
    return real && globals("select").is(own_select()) && globals("func").is(own_func());
}

// `column == value` as SQLAlchemy builds it for a plain value: its bound parameter (null
// for any other form).
py::object plain_equality(py::handle expression) {
    if (!exact_type(expression, binary_expression)) return {};
    if (!interop::attr(expression, "operator").is(equal_operator())) return {};
    py::object bind = interop::attr(expression, "right");
    if (!exact_type(bind, bind_parameter) || truthy(interop::attr(bind, "expanding")) ||
        !interop::attr(bind, "callable").is_none())
        return {};
    return bind;
}

// The shape part of a plain equality: its column, by identity (the kept statement holds it).
py::object column_of(py::handle expression) {
    return interop::steal(PyLong_FromVoidPtr(interop::attr(expression, "left").ptr()));
}

// A statement to execute, and the parameters carrying this request's values (null: the
// statement holds them itself).
struct Bound {
    py::object statement;
    py::object params;
};

// The kept statement of `shape` on the data source of `db`, with `values` as its parameters;
// on the first request of the shape, `build()` makes it (from this request's conditions) and
// `binds(statement)` names the bound parameters that carry `values`, in their order.
template <class Build, class Binds>
Bound reuse(py::handle db, py::tuple shape, const std::vector<py::object>& values, Build build, Binds binds) {
    py::object dialect = interop::attr(interop::attr(db, "bind"), "dialect");
    py::object key = interop::steal(PyTuple_Pack(2, shape.ptr(), dialect.ptr()));
    if (kept == nullptr) {
        kept = PyDict_New();
        if (kept == nullptr) throw py::error_already_set();
        interop::detail::release_at_exit([] { Py_CLEAR(kept); });
    }
    PyObject* entry = PyDict_GetItemWithError(kept, key.ptr());
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object statement = build();
        py::object compiled = call_method_kw(statement, "compile", INTEROP_KWNAMES("dialect"), dialect);
        py::object names_of = interop::attr(compiled, "bind_names");
        std::vector<py::object> carriers = binds(statement);
        py::tuple names(carriers.size());
        for (size_t i = 0; i < carriers.size(); ++i) {
            PyObject* name = PyDict_GetItemWithError(names_of.ptr(), carriers[i].ptr());
            if (name == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return {statement, py::object()};  // a value the compiled form does not name: not kept
            }
            names[i] = py::reinterpret_borrow<py::object>(name);
        }
        if (PyDict_GET_SIZE(kept) >= kKeptStatements) PyDict_Clear(kept);
        py::tuple pair = py::make_tuple(statement, names);
        if (PyDict_SetItem(kept, key.ptr(), pair.ptr()) < 0) throw py::error_already_set();
        return {statement, py::object()};
    }
    py::dict params;
    PyObject* names = PyTuple_GET_ITEM(entry, 1);
    for (size_t i = 0; i < values.size(); ++i) params[PyTuple_GET_ITEM(names, i)] = values[i];
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 0)), params};
}

// db.exec(statement), with the request's values when the statement is a kept one
py::object execute(py::handle db, const Bound& bound) {
    if (!bound.params) return call_method(db, "exec", bound.statement.ptr());
    return call_method_kw(db, "exec", INTEROP_KWNAMES("params"), bound.statement, bound.params);
}

// The tenant filter `tenant` (None or a plain equality) as a shape part and a value; false
// for a filter of another form.
bool tenant_shape(py::handle tenant, py::object& shape, std::vector<py::object>& values,
                  std::vector<py::object>& binds) {
    if (tenant.is_none()) {
        shape = py::none();
        return true;
    }
    py::object bind = plain_equality(tenant);
    if (!bind) return false;
    shape = column_of(tenant);
    values.push_back(interop::attr(bind, "value"));
    binds.push_back(bind);
    return true;
}

// The lookup `condition` (a plain equality), with the tenant filter joined in front as
// `where` or not at all, on its kept statement; an empty Bound for any other form.
template <class Build>
Bound lookup_statement(py::handle db, py::handle model_class, py::handle condition, py::handle where, Build build) {
    py::object bind = plain_equality(condition);
    if (!bind) return {};
    py::object tenant = py::none();
    if (!where.is(condition)) {
        if (!exact_type(where, clause_list) || !interop::attr(where, "operator").is(and_operator())) return {};
        py::object clauses = interop::attr(where, "clauses");
        if (PyObject_Length(clauses.ptr()) != 2 || !py::object(clauses[py::int_(1)]).is(condition)) return {};
        tenant = clauses[py::int_(0)];
    }
    py::object tenant_part;
    std::vector<py::object> values, binds;
    if (!tenant_shape(tenant, tenant_part, values, binds)) return {};
    values.push_back(interop::attr(bind, "value"));
    binds.push_back(bind);
    py::tuple shape = py::make_tuple(py::str("first"), model_class, column_of(condition), tenant_part);
    return reuse(db, shape, values, build, [&](py::handle) { return binds; });
}

// query_columns(cls, db, *, model_class, condition)
Coro query_columns(Args a) {
    py::object cls = a[0], db = a[1], model_class = a[2], condition = a[3];
    run_reset_schema(cls, db, model_class);
    py::object where;
    int is_expression = PyObject_IsInstance(condition.ptr(), globals("ColumnElement").ptr());
    if (is_expression < 0) throw py::error_already_set();
    if (is_expression) {
        where = condition;
    } else {
        py::object items = interop::steal(PySequence_Tuple(condition.ptr()));
        where = interop::steal(PyObject_Call(globals("and_").ptr(), items.ptr(), nullptr));
    }
    where = call_method_kw(globals("TenantManager"), "apply_tenant_condition", INTEROP_KWNAMES("db_model", "conditions"), model_class.ptr(), where.ptr());
    auto build = [&] { return call_method(call(globals("select"), model_class.ptr()), "where", where.ptr()); };
    Bound bound = is_expression && keeps_statements(db) ? lookup_statement(db, model_class, condition, where, build)
                                                   : Bound{};
    if (!bound.statement) bound.statement = build();
    py::object result = co_await execute(db, bound);
    co_return call_method(result, "first");
}

// ---------------------------------------------------------------------------------------
// Query requests
// ---------------------------------------------------------------------------------------
//
// The composer refuses what it can't build from a request (a field the model lacks, an
// unknown operator or group type, a value that doesn't convert or that the column can't
// hold, a field entry it can't parse, tree settings naming nothing) with ValueError. That
// is the caller's mistake: it is answered as an invalid request (422), under the part of
// the request it came from, with the composer's own message.

// raise_request_validation_error(loc_type=..., msg=...), looked up at call time.
void reject(const char* loc_type, py::handle msg) {
    call_kw(globals("raise_request_validation_error"), INTEROP_KWNAMES("loc_type", "msg"), py::str(loc_type), msg);
}

// build(); a ValueError it raises becomes the request validation error of `loc_type`
// (raise_request_validation_error), with the ValueError as its cause.
template <class Build>
py::object refusing(const char* loc_type, Build build) {
    try {
        return build();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object cause = interop::exception_of(e);
        py::str message(cause);
        try {
            reject(loc_type, message);
        } catch (py::error_already_set& refused) {
            interop::raise_from(interop::exception_of(refused), cause);
        }
        throw;  // a replaced raise function that returned: the composer's error as it was
    }
}

// While it lives, the statements built in this context are for the session's database
// (column_probe.statement_dialect), so the composer checks condition values for it, and for
// the character sets of the table's text columns when they were read (`charsets`,
// column_probe.statement_charsets; None: not read).
class DialectScope {
public:
    explicit DialectScope(py::handle db, py::handle charsets = py::none())
        : var_(globals("statement_dialect")), charsets_var_(globals("statement_charsets")) {
        py::object name = dialect_name(db);
        token_ = interop::steal(PyContextVar_Set(var_.ptr(), name.ptr()));
        charsets_token_ = interop::steal(PyContextVar_Set(charsets_var_.ptr(), charsets.ptr()));
    }
    DialectScope(const DialectScope&) = delete;
    DialectScope& operator=(const DialectScope&) = delete;
    ~DialectScope() {
        // also while an error unwinds: the error in flight stays the one raised
        PyObject* pending = interop::detail::fetch_exception();
        if (PyContextVar_Reset(charsets_var_.ptr(), charsets_token_.ptr()) < 0)
            PyErr_WriteUnraisable(charsets_var_.ptr());
        if (PyContextVar_Reset(var_.ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(var_.ptr());
        if (pending) {
            interop::detail::restore_exception(pending);
            Py_DECREF(pending);
        }
    }

private:
    py::object var_, charsets_var_;
    py::object token_, charsets_token_;
};

// ---- character sets of text columns (MySQL, MariaDB) ------------------------------------
//
// MariaDB refuses to compare a column of a character set such as latin1 with a text holding a
// character that set can't hold (an illegal mix of collations). No row of the column holds
// such a text, so the composer compares it as a value no row holds (statement_charsets); it
// needs the character sets of the table's text columns, which the database describes: read
// once per table and data source, when a request first compares text beyond ASCII.

// The character sets that hold every character: no comparison needs them.
bool holds_all(py::handle charset) {
    for (const char* name : {"utf8mb4", "utf16", "utf16le", "utf32", "binary"})
        if (interop::is_text(charset, name)) return true;
    return false;
}

// reflect_charsets(session, table_name, schema): {column name: character set} of the table's
// columns whose character set can't hold every character. Run by AsyncSession.run_sync.
py::object reflect_charsets(Args& a) {
    static interop::Cached sql_text{"sqlalchemy", "text"};
    py::object statement = sql_text()(py::str(
        "SELECT COLUMN_NAME, CHARACTER_SET_NAME FROM information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = COALESCE(:schema, DATABASE()) AND TABLE_NAME = :table "
        "AND CHARACTER_SET_NAME IS NOT NULL"));
    py::dict params;
    params["schema"] = a[2];
    params["table"] = a[1];
    py::object rows = interop::attr(interop::attr(a[0], "execute")(statement, params), "all")();
    py::dict found;
    for (py::handle row : rows) {
        py::object name = row[py::int_(0)], charset = row[py::int_(1)];
        if (PyUnicode_Check(name.ptr()) && PyUnicode_Check(charset.ptr()) && !holds_all(charset))
            found[name] = charset;
    }
    return found;
}

TableFacts charset_facts{"reflect_charsets", reflect_charsets};

// Whether a condition of `node` (a condition group or a condition, at any depth) compares
// text beyond ASCII: a value, or an item of a value's list.
bool compares_wide_text(py::handle node) {
    interop::DepthGuard guard(" while reading a query's conditions");
    auto wide = [](py::handle v) { return PyUnicode_Check(v.ptr()) && !PyUnicode_IS_ASCII(v.ptr()); };
    PyObject* members = nullptr;
    if (_PyObject_LookupAttr(node.ptr(), INTEROP_NAME("conditions"), &members) < 0) throw py::error_already_set();
    if (members != nullptr) {
        py::object held = interop::steal(members);
        if (!PyList_Check(held.ptr())) return false;
        py::object items = interop::steal(PySequence_Tuple(held.ptr()));
        for (py::handle member : items)
            if (compares_wide_text(member)) return true;
        return false;
    }
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(node.ptr(), INTEROP_NAME("val"), &found) < 0) throw py::error_already_set();
    if (found == nullptr) return false;
    py::object val = interop::steal(found);
    if (wide(val)) return true;
    if (!PyList_Check(val.ptr())) return false;
    py::object items = interop::steal(PySequence_Tuple(val.ptr()));
    for (py::handle item : items)
        if (wide(item)) return true;
    return false;
}

Coro key_unheld(py::object db, py::object table, py::object columns, py::object values) {
    py::object dialect = dialect_name(db);
    if (!interop::is_text(dialect, "mysql") && !interop::is_text(dialect, "mariadb")) co_return py::bool_(false);
    py::tuple items = interop::steal(PySequence_Tuple(values.ptr()));
    bool wide = false;
    for (py::handle v : items) wide = wide || (PyUnicode_Check(v.ptr()) && !PyUnicode_IS_ASCII(v.ptr()));
    if (!wide) co_return py::bool_(false);
    py::object charsets = co_await charset_facts.learn(db, table, py::dict());
    if (!PyDict_Check(charsets.ptr())) co_return py::bool_(false);
    py::tuple keys = interop::steal(PySequence_Tuple(columns.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys.ptr()) && i < PyTuple_GET_SIZE(items.ptr()); ++i) {
        py::object name = interop::attr(PyTuple_GET_ITEM(keys.ptr(), i), "name");
        PyObject* charset = PyDict_GetItemWithError(charsets.ptr(), name.ptr());
        if (charset == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (charset != nullptr && !interop::charset_holds(charset, PyTuple_GET_ITEM(items.ptr(), i)))
            co_return py::bool_(true);
    }
    co_return py::bool_(false);
}

// The character sets the composer compares the request's text with (statement_charsets): read
// on MySQL/MariaDB when the request compares text beyond ASCII; None otherwise.
Coro request_charsets(py::object db, py::object request, py::object model_class) {
    py::object dialect = dialect_name(db);
    if (!interop::is_text(dialect, "mysql") && !interop::is_text(dialect, "mariadb")) co_return py::none();
    if (!compares_wide_text(request)) co_return py::none();
    PyObject* table = nullptr;
    if (_PyObject_LookupAttr(model_class.ptr(), INTEROP_NAME("__table__"), &table) < 0) throw py::error_already_set();
    if (table == nullptr) co_return py::none();
    py::object found = co_await charset_facts.learn(db, interop::steal(table), py::dict());
    co_return found;
}

// check_query_request, then the format: a request is shaped as a page, a list or a tree,
// and a format naming none of them is refused rather than taken for a tree.
void check_request(py::handle request) {
    call_method(globals("SelectComposer"), "check_query_request", request.ptr());
    py::object format = interop::attr(request, "format");
    if (equals(format, "page") || equals(format, "list") || equals(format, "tree")) return;
    reject("format", py::str("format 只能是 list、page 或 tree"));
}

// The request's own condition group (already joined with the tenant filter), or the tenant
// filter alone; the same rule for the row statement and the count.
py::object with_filter(py::object statement, py::handle query, py::handle model_class) {
    py::object type = interop::attr(query, "type");
    py::object conditions = interop::attr(query, "conditions");
    if (!type.is_none() && !conditions.is_none()) {
        py::object where = refusing("conditions", [&] {
            return call_method(globals("SelectComposer"), "get_where", query.ptr(), model_class.ptr());
        });
        return call_method(statement, "where", where.ptr());
    }
    py::object tenant = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), model_class.ptr());
    if (!tenant.is_none()) return call_method(statement, "where", tenant.ptr());
    return statement;
}

// (page - 1) * size, the rows before the page
py::object page_offset(py::handle page, py::handle size) {
    py::object before = interop::steal(PyNumber_Subtract(page.ptr(), py::int_(1).ptr()));
    return interop::steal(PyNumber_Multiply(before.ptr(), size.ptr()));
}

interop::Cached sa_literal{"sqlalchemy", "literal"};
interop::Cached sa_big_integer{"sqlalchemy", "BigInteger"};

// OFFSET and LIMIT are bound as 64-bit integers. SQLAlchemy types a small number as a 32-bit
// integer, and PostgreSQL's driver then takes no larger value for that parameter, so a kept
// statement first made for page 2 would fail on page 200000000; typed as 64 bits, one
// statement serves every page. Every database takes 0 .. 2**63 - 1 there: a value beyond is
// the caller's mistake, refused (422) under `loc_type` with `refusal`.
constexpr char kOffsetRefusal[] = "(page - 1) * size 必须在 0 到 9223372036854775807 之间";
constexpr char kLimitRefusal[] = "size 必须在 0 到 9223372036854775807 之间";

// The integer `value` when it is one within that range; nothing for what is not an integer
// (or when a replaced refusal returned). Checked on every request, kept statement or not.
std::optional<long long> row_number(py::handle value, const char* loc_type, const char* refusal) {
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && number >= 0) return number;
    reject(loc_type, py::str(refusal));
    return std::nullopt;
}

// The OFFSET or LIMIT clause of `value` (its row_number): the bound 64-bit integer, or what is
// not an integer left to SQLAlchemy as it is.
py::object row_clause(py::handle value, std::optional<long long> number) {
    if (!number) return py::reinterpret_borrow<py::object>(value);
    return call(sa_literal(), py::int_(*number).ptr(), sa_big_integer().ptr());
}

py::object offset_bound(py::handle offset) { return row_clause(offset, row_number(offset, "page", kOffsetRefusal)); }

py::object limit_bound(py::handle size) { return row_clause(size, row_number(size, "size", kLimitRefusal)); }

// ---------------------------------------------------------------------------------------
// Whole rows of a view
// ---------------------------------------------------------------------------------------
//
// A view's key is its first column, which need not be unique, while the session holds one
// entity per key: rows sharing it would come back as one object (the first row's values, as
// often as the key repeats), and a row whose key is NULL as no entity at all. So a view's
// whole rows are selected as its columns, each row one result, and then made instances of
// the model one by one, outside the session (view_instances): the shaping reads them as it
// reads a table's entities. A tree loading a relationship keeps the entities, which the
// loader needs.

interop::Cached sa_select{"sqlalchemy", "select"};
interop::Cached sa_row{"sqlalchemy.engine", "Row"};

// The attributes of a view model's mapped columns, in the mapper's order, as names (nothing
// kept refers back to the class).
PerClass view_columns;

// The statement selecting the whole rows of model_class: its entities, or a view's columns.
py::object whole_rows(py::handle model_class, bool entities = false) {
    if (entities || !is_view(model_class)) return call(globals("select"), model_class.ptr());
    py::object names = view_columns.of(model_class, [&] {
        py::list found;
        for (py::handle prop : interop::attr(call(sa_inspect(), model_class.ptr()), "column_attrs"))
            found.append(interop::attr(prop, "key"));
        return py::object(py::tuple(found));
    });
    const Py_ssize_t n = PyTuple_GET_SIZE(names.ptr());
    py::tuple columns(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        columns[i] = interop::steal(PyObject_GetAttr(model_class.ptr(), PyTuple_GET_ITEM(names.ptr(), i)));
    return interop::steal(PyObject_Call(sa_select().ptr(), columns.ptr(), nullptr));
}

// The rows of a view's columns (whole_rows) as instances of model_class, each holding its
// row's values under the attributes the result names, as a loaded row holds them; rows of
// another form (a replaced statement's entities) are left as they are.
py::object view_instances(py::object rows, py::handle result, py::handle model_class) {
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    if (n == 0) return rows;
    py::handle row_type = sa_row();
    int plain = PyObject_IsInstance(PyList_GET_ITEM(rows.ptr(), 0), row_type.ptr());
    if (plain < 0) throw py::error_already_set();
    if (!plain) return rows;
    py::tuple keys(interop::steal(PySequence_Tuple(call_method(result, "keys").ptr())));
    const Py_ssize_t width = PyTuple_GET_SIZE(keys.ptr());
    py::object make = interop::attr(interop::attr(call(sa_inspect(), model_class.ptr()), "class_manager"),
                                    "new_instance");
    py::list made(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object values = interop::steal(PySequence_Tuple(PyList_GET_ITEM(rows.ptr(), i)));
        if (PyTuple_GET_SIZE(values.ptr()) != width) throw py::value_error("a row of the view has another width");
        py::object instance = interop::steal(PyObject_CallNoArgs(make.ptr()));
        py::object held = interop::steal(PyObject_GenericGetDict(instance.ptr(), nullptr));
        for (Py_ssize_t k = 0; k < width; ++k)
            if (PyDict_SetItem(held.ptr(), PyTuple_GET_ITEM(keys.ptr(), k), PyTuple_GET_ITEM(values.ptr(), k)) < 0)
                throw py::error_already_set();
        PyList_SET_ITEM(made.ptr(), i, instance.release().ptr());
    }
    return made;
}

// _get_select(cls, query, *, model_class) -> (selected_fields, statement)
py::object select_of(py::handle query, py::handle model_class);

py::object get_select(Args& a) {
    check_request(a[1]);
    return select_of(a[1], a[2]);
}

// _get_select after the request's check
py::object select_of(py::handle query, py::handle model_class) {
    py::object composer = globals("SelectComposer");
    py::object select = globals("select");

    py::object format = interop::attr(query, "format");
    bool is_tree = equals(format, "tree");
    // a tree's children: getattr(model_class, field_children, None), loaded only when it is
    // a relationship (whatever else the name finds, or a missing attribute, adds nothing
    // here, and the tree shaping refuses it)
    py::object tree = interop::attr(query, "tree");
    py::object relation;
    if (is_tree && truthy(tree)) {
        py::object field_children = interop::attr(tree, "field_children");
        if (truthy(field_children)) relation = interop::mapped_relationship(model_class, field_children).first;
    }
    py::object selected_fields = py::list();
    py::object statement;
    if (!is_tree && truthy(interop::attr(query, "fields"))) {
        selected_fields =
            refusing("fields", [&] { return call_method(composer, "get_fields", query.ptr(), model_class.ptr()); });
        if (truthy(selected_fields)) {
            py::object columns = interop::steal(PySequence_Tuple(selected_fields.ptr()));
            statement = interop::steal(PyObject_Call(select.ptr(), columns.ptr(), nullptr));
        }
    }
    if (!statement) statement = whole_rows(model_class, bool(relation));

    statement = with_filter(std::move(statement), query, model_class);

    if (truthy(interop::attr(query, "orderby"))) {
        py::object order =
            refusing("orderby", [&] { return call_method(composer, "get_order_by", query.ptr(), model_class.ptr()); });
        for (py::handle expression : order) statement = call_method(statement, "order_by", expression.ptr());
    }
    py::object page = interop::attr(query, "page");
    py::object size = interop::attr(query, "size");
    if (!is_tree && truthy(page) && truthy(size))
        statement = call_method(statement, "offset", offset_bound(page_offset(page, size)).ptr());
    if (truthy(size)) statement = call_method(statement, "limit", limit_bound(size).ptr());

    if (relation) {
        py::object load = call(globals("selectinload"), relation.ptr());
        statement = call_method(statement, "options", load.ptr());
        py::object child = interop::attr(interop::attr(relation, "mapper"), "class_");
        py::object child_filter = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), child.ptr());
        if (!child_filter.is_none()) {
            py::object criteria = call(globals("with_loader_criteria"), child.ptr(), child_filter.ptr());
            statement = call_method(statement, "options", criteria.ptr());
        }
    }
    return py::make_tuple(selected_fields, statement);
}

// _get_select_count(cls, query, model_class)
py::object get_select_count(Args& a) {
    py::handle query = a[1], model_class = a[2];
    py::object count = call_method(globals("func"), "count");
    py::object statement = call(globals("select"), count.ptr());
    statement = call_method(statement, "select_from", model_class.ptr());
    return with_filter(std::move(statement), query, model_class);
}

// A projection of one column is executed as a scalar select and yields bare values; the
// list shaping reads rows by position, so each value becomes a one-element row.
py::object as_rows(py::object rows) {
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    py::list wrapped(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_Pack(1, PyList_GET_ITEM(rows.ptr(), i));
        if (row == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(wrapped.ptr(), i, row);
    }
    return wrapped;
}

// A page or list request without conditions, fields or order: its statements are the
// plain ones below, kept by shape.
bool plain_request(py::handle request) {
    py::object format = interop::attr(request, "format");
    if (!equals(format, "page") && !equals(format, "list")) return false;
    if (truthy(interop::attr(request, "fields")) || truthy(interop::attr(request, "orderby"))) return false;
    return interop::attr(request, "type").is_none() || interop::attr(request, "conditions").is_none();
}

// The row statement of a plain request (what _get_select builds for it), kept by shape.
Bound plain_rows(py::handle db, py::handle request, py::handle model_class) {
    py::object tenant = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), model_class.ptr());
    py::object page = interop::attr(request, "page");
    py::object size = interop::attr(request, "size");
    bool paged = truthy(page) && truthy(size), sized = truthy(size);
    py::object offset = paged ? page_offset(page, size) : py::object();
    // checked on every request; the clauses are made only when a statement is built
    std::optional<long long> offset_number, limit_number;
    if (paged) offset_number = row_number(offset, "page", kOffsetRefusal);
    if (sized) limit_number = row_number(size, "size", kLimitRefusal);
    auto build = [&] {
        py::object statement = whole_rows(model_class);
        if (!tenant.is_none()) statement = call_method(statement, "where", tenant.ptr());
        if (paged) statement = call_method(statement, "offset", row_clause(offset, offset_number).ptr());
        if (sized) statement = call_method(statement, "limit", row_clause(size, limit_number).ptr());
        return statement;
    };
    py::object tenant_part;
    std::vector<py::object> values, binds;
    if (!tenant_shape(tenant, tenant_part, values, binds)) return {build(), py::object()};
    if (paged) values.push_back(offset);
    if (sized) values.push_back(size);
    py::tuple shape = py::make_tuple(py::str("rows"), model_class, tenant_part, py::bool_(paged), py::bool_(sized));
    return reuse(db, shape, values, build, [&](py::handle statement) {
        // SQLAlchemy keeps OFFSET and LIMIT as bound parameters of the statement
        if (paged) binds.push_back(interop::attr(statement, "_offset_clause"));
        if (sized) binds.push_back(interop::attr(statement, "_limit_clause"));
        return binds;
    });
}

// The count statement of a plain request (what _get_select_count builds for it), kept by shape.
Bound plain_count(py::handle db, py::handle model_class) {
    py::object tenant = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), model_class.ptr());
    auto build = [&] {
        py::object count = call_method(globals("func"), "count");
        py::object statement = call_method(call(globals("select"), count.ptr()), "select_from", model_class.ptr());
        return tenant.is_none() ? statement : call_method(statement, "where", tenant.ptr());
    };
    py::object tenant_part;
    std::vector<py::object> values, binds;
    if (!tenant_shape(tenant, tenant_part, values, binds)) return {build(), py::object()};
    py::tuple shape = py::make_tuple(py::str("count"), model_class, tenant_part);
    return reuse(db, shape, values, build, [&](py::handle) { return binds; });
}

// query(cls, db, query, *, model_class, response_class)
Coro query(Args a) {
    py::object cls = a[0], db = a[1], request = a[2], model_class = a[3], response_class = a[4];
    run_reset_schema(cls, db, model_class);

    bool plain = false;
    py::object selected_fields;
    Bound rows_statement;
    py::object charsets = co_await request_charsets(db, request, model_class);
    {
        DialectScope for_this_database(db, charsets);
        if (c_get_select.inherited_by(cls) && keeps_statements(db)) {
            check_request(request);
            plain = plain_request(request);
            if (plain) {
                selected_fields = py::list();
                rows_statement = plain_rows(db, request, model_class);
            } else {
                py::object pair = select_of(request, model_class);
                selected_fields = pair[py::int_(0)];
                rows_statement.statement = pair[py::int_(1)];
            }
        } else {
            py::object pair = c_get_select.run(cls, get_select, INTEROP_KWNAMES("model_class"), request, model_class);
            selected_fields = pair[py::int_(0)];
            rows_statement.statement = pair[py::int_(1)];
        }
    }
    py::object statement = rows_statement.statement;
    py::object composer = globals("SelectComposer");
    py::object format = interop::attr(request, "format");
    const bool listed = equals(format, "page") || equals(format, "list");
    // What the request names for the shaping of its rows is checked before they are fetched:
    // a request they can't be shaped by is the caller's mistake; an error while shaping the
    // stored rows below is not, and stays the server's fault.
    refusing(listed ? "fields" : "tree", [&] {
        return call_method(composer, "_check_shaping", request.ptr(), model_class.ptr(), response_class.ptr());
    });

    py::object result = co_await execute(db, rows_statement);
    py::object rows = call_method(result, "all");
    if (PyList_Check(rows.ptr()) && PyObject_Length(selected_fields.ptr()) == 1) {
        int scalar = PyObject_IsInstance(statement.ptr(), globals("SelectOfScalar").ptr());
        if (scalar < 0) throw py::error_already_set();
        if (scalar) rows = as_rows(std::move(rows));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyList_Check(rows.ptr()) && !truthy(selected_fields) && is_view(model_class))
        rows = view_instances(std::move(rows), result, model_class);

    if (equals(format, "page")) {
        py::object fields = interop::attr(request, "fields");
        py::object shaped =
            call_method(composer, "build_list", fields.ptr(), rows.ptr(), model_class.ptr(), response_class.ptr());
        Bound count_statement;
        if (plain && c_get_select_count.inherited_by(cls)) {
            count_statement = plain_count(db, model_class);
        } else {
            DialectScope for_this_database(db, charsets);
            count_statement.statement =
                c_get_select_count.run(cls, get_select_count, INTEROP_KWNAMES("model_class"), request, model_class);
        }
        py::object page = interop::attr(request, "page");
        py::object size = interop::attr(request, "size");
        py::object paging = call_kw(globals("Paging"), INTEROP_KWNAMES("page", "size", "rows"), page.ptr(), size.ptr(), shaped.ptr());
        py::object counted = co_await execute(db, count_statement);
        py::object total = call_method(counted, "one");
        call_method(paging, "set_total", total.ptr());
        co_return paging;
    }
    if (equals(format, "list")) {
        py::object fields = interop::attr(request, "fields");
        co_return call_method(composer, "build_list", fields.ptr(), rows.ptr(), model_class.ptr(), response_class.ptr());
    }
    co_return call_method_kw(composer, "build_tree", INTEROP_KWNAMES("query", "model_class", "response_class"),
                             rows.ptr(), request.ptr(), model_class.ptr(), response_class.ptr());
}

}  // namespace record_keeper
