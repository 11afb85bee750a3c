// varnolt_core.generate.source_emitter, its field lines: how a reflected column becomes a
// field line of the generated models (the templates' filters) and a relationship line,
// wrapped at commas.
#include "source_emitter.hpp"

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

namespace source_emitter {

// =======================================================================================
// Text in code points. Lengths in the layout rules count characters, so the formatters
// work on UCS-4 text; surrogates and any other code point pass through unchanged.
// =======================================================================================

namespace {

using Text = std::u32string;

Text to_text(py::handle value) {
    py::object owner = interop::str_of(value);
    PyObject* s = owner.ptr();
    Py_ssize_t n = PyUnicode_GetLength(s);
    Text out(static_cast<size_t>(n), U'\0');
    if (n > 0 && !PyUnicode_AsUCS4(s, reinterpret_cast<Py_UCS4*>(out.data()), n, 0)) {
        throw py::error_already_set();
    }
    return out;
}

py::str to_str(const Text& text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                            static_cast<Py_ssize_t>(text.size()));
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

bool is_space(char32_t c) {
    return Py_UNICODE_ISSPACE(static_cast<Py_UCS4>(c));
}

Text lstrip(const Text& t) {
    size_t b = 0;
    while (b < t.size() && is_space(t[b])) ++b;
    return t.substr(b);
}

Text rstrip(const Text& t) {
    size_t e = t.size();
    while (e > 0 && is_space(t[e - 1])) --e;
    return t.substr(0, e);
}

Text strip(const Text& t) {
    return lstrip(rstrip(t));
}

bool only_space(const Text& t) {
    for (char32_t c : t) {
        if (!is_space(c)) return false;
    }
    return true;
}

bool starts_with(const Text& t, const Text& prefix) {
    return t.size() >= prefix.size() && t.compare(0, prefix.size(), prefix) == 0;
}

// The escape of a lone surrogate: a backslash, "u" and four lower-case hex digits.
Text surrogate_escape(char32_t c) {
    static constexpr char32_t kHex[] = U"0123456789abcdef";
    Text out(U"\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xf]);
    return out;
}

// The content of a double-quoted string literal of the generated source.
Text quoted(py::handle value) {
    Text raw = to_text(value);
    Text out;
    out.reserve(raw.size() + 2);
    out.push_back(U'"');
    for (char32_t c : raw) {
        switch (c) {
            case U'\\': out += U"\\\\"; break;
            case U'"': out += U"\\\""; break;
            case U'\n': out += U"\\n"; break;
            case U'\r': out += U"\\r"; break;
            default:
                // A NUL makes the module unloadable and a lone surrogate can't be written
                // as UTF-8: both become escapes; any other character stands as it is.
                if (c == 0) {
                    out += U"\\x00";
                } else if (c >= 0xd800 && c <= 0xdfff) {
                    out += surrogate_escape(c);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back(U'"');
    return out;
}

// =======================================================================================
// Field-line wrapping
// =======================================================================================

Text wrap_lines(const Text& source, long prefix_length) {
    if (source.empty()) return Text();
    const size_t width = prefix_length > 10 ? 113 : 110;
    const Text indent(prefix_length > 0 ? static_cast<size_t>(prefix_length) : 0, U' ');

    std::vector<Text> lines;
    size_t start = 0;
    while (true) {
        size_t end = source.find(U'\n', start);
        Text paragraph = source.substr(start, end == Text::npos ? Text::npos : end - start);
        if (only_space(paragraph)) {
            lines.emplace_back();
        } else {
            Text current;
            size_t pos = 0;
            while (pos < paragraph.size()) {
                size_t comma = paragraph.find(U',', pos);
                size_t stop = comma == Text::npos ? paragraph.size() : comma + 1;
                Text segment = strip(paragraph.substr(pos, stop - pos));
                pos = stop;
                if (current.empty()) {
                    current = segment;
                } else if (current.size() + 1 + segment.size() <= width) {
                    current.push_back(U' ');
                    current += segment;
                } else {
                    lines.push_back(rstrip(current));
                    current = indent + segment;
                }
            }
            if (!only_space(current)) lines.push_back(rstrip(current));
        }
        if (end == Text::npos) break;
        start = end + 1;
    }

    Text out;
    for (size_t i = 0; i < lines.size(); ++i) {
        Text& line = lines[i];
        if (i == 0) {
            line = lstrip(line);
        } else {
            out.push_back(U'\n');
            if (!line.empty() && !starts_with(line, indent)) line = indent + lstrip(line);
        }
        out += line;
    }
    return out;
}

}  // namespace

// _format_line_output(cls, source_text, prefix_length)
py::object format_line_output(Args& a) {
    py::handle source = a[1];
    if (source.is_none() || !interop::truthy(source)) return py::str("");
    if (!PyUnicode_Check(source.ptr())) {
        PyErr_Format(PyExc_TypeError, "source_text must be str, not %s", Py_TYPE(source.ptr())->tp_name);
        throw py::error_already_set();
    }
    long prefix = PyLong_AsLong(a[2].ptr());
    if (prefix == -1 && PyErr_Occurred()) throw py::error_already_set();
    return to_str(wrap_lines(to_text(source), prefix));
}

// =======================================================================================
// Field lines
// =======================================================================================

namespace {

// The fields of a ColumnBlueprint that the formatters read.
struct Column {
    py::object name, type, nullable, default_, is_primary, comment, max_length, precision,
        scale, sa_type, foreign_key;

    explicit Column(py::handle c)
        : name(interop::get(c, INTEROP_NAME("name"))),
          type(interop::get(c, INTEROP_NAME("type"))),
          nullable(interop::get(c, INTEROP_NAME("nullable"))),
          default_(interop::get(c, INTEROP_NAME("default"))),
          is_primary(interop::get(c, INTEROP_NAME("is_primary"))),
          comment(interop::get(c, INTEROP_NAME("comment"))),
          max_length(interop::get(c, INTEROP_NAME("max_length"))),
          precision(interop::get(c, INTEROP_NAME("precision"))),
          scale(interop::get(c, INTEROP_NAME("scale"))),
          sa_type(interop::get(c, INTEROP_NAME("sa_type"))),
          foreign_key(interop::get(c, INTEROP_NAME("foreign_key"))) {}
};

bool is_numeric(const py::object& sa_type) {
    return interop::truthy(sa_type) && interop::contains(sa_type, py::str("Numeric"));
}

Text type_def(const Column& c, bool nullable) {
    Text out = to_text(c.name) + U": ";
    if (nullable) return out + U"Optional[" + to_text(c.type) + U"]";
    return out + to_text(c.type);
}

// "default=" with the column's default (unchanged for an "int" column, quoted otherwise);
// "default=None" for a nullable column without one.
void add_default_option(const Column& c, bool nullable, std::vector<Text>& options) {
    if (interop::truthy(c.default_)) {
        if (interop::equals(c.type, "int"))
            options.push_back(U"default=" + to_text(c.default_));
        else
            options.push_back(U"default=" + quoted(c.default_));
    } else if (nullable) {
        options.emplace_back(U"default=None");
    }
}

void remove_default_none(std::vector<Text>& options) {
    for (auto it = options.begin(); it != options.end(); ++it) {
        if (*it == U"default=None") {
            options.erase(it);
            return;
        }
    }
}

Text join_options(const std::vector<Text>& options) {
    Text out;
    for (size_t i = 0; i < options.size(); ++i) {
        if (i) out += U", ";
        out += options[i];
    }
    return out;
}

py::object wrapped(py::handle cls, const Text& text, long prefix_length) {
    return interop::call_method(cls, INTEROP_NAME("_format_line_output"), to_str(text),
                                py::int_(prefix_length));
}

// Logical line without a foreign key: type, then " = Field(...)" when there are options.
py::object plain_line(py::handle cls, const Text& def, const std::vector<Text>& options) {
    Text text = options.empty() ? def : def + U" = Field(" + join_options(options) + U")";
    return wrapped(cls, text, static_cast<long>(def.size()) + 13);
}

// The target of the foreign-key option. A record that knows a better target (one in another
// schema, which the schema package's own prefix would miss) says so; otherwise the
// referred table and column behind the package's foreign-key prefix.
Text foreign_key_target(py::handle fk) {
    if (interop::has_attr(fk, "get_foreign_key_target")) {
        return to_text(interop::call_method(fk, INTEROP_NAME("get_foreign_key_target")));
    }
    return U"{get_foreign_schema()}" + to_text(interop::get(fk, INTEROP_NAME("referred_table"))) + U"." +
           to_text(interop::get(fk, INTEROP_NAME("referred_column")));
}

// A key to a table of another schema: that table belongs to another generated package,
// with a metadata of its own, where a model's foreign key cannot find it (creating the
// tables would fail). The database keeps the constraint; the model names no foreign key.
bool crosses_schema(py::handle fk) {
    return interop::has_attr(fk, "cross_schema") && interop::truthy(interop::attr(fk, "cross_schema"));
}

// Further Relationship options a record asks for (a self-referencing key needs its
// remote side, several keys between two tables need their foreign keys named): "" or
// ", <options>".
Text relation_options(py::handle record, const char* operation) {
    if (!interop::has_attr(record, operation)) return Text();
    Text options = to_text(interop::call_method(record, interop::intern(operation)));
    return options.empty() ? options : U", " + options;
}

// A decision reflection left on the record beside its fields; None when there is none.
py::object optional_attr(py::handle column, const char* name) {
    return interop::has_attr(column, name) ? interop::attr(column, name) : py::object(py::none());
}

// Reflection clears id_factory on a key the generated ids don't fit (or that names a row
// of another table); a record without the flag follows the class flag alone.
bool takes_id_factory(py::handle column) {
    py::object flag = optional_attr(column, "id_factory");
    return flag.is_none() || interop::truthy(flag);
}

// A column other than a key that the database fills when the INSERT leaves it out: one
// with a default of the database's (`server_default`), or an identity (`filled_by_database`).
bool database_default(py::handle column, const Column& c) {
    if (interop::truthy(c.is_primary)) return false;
    return interop::truthy(optional_attr(column, "server_default")) ||
           interop::truthy(optional_attr(column, "filled_by_database"));
}

// A string literal of the generated source that holds no comma: the wrapping cuts lines at
// every comma, which inside a literal would change its text or break the line within it.
Text comma_free_literal(py::handle value) {
    Text out;
    for (char32_t ch : quoted(value)) {
        if (ch == U',') {
            out += U"\\x2c";
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// A column the database always writes itself (reflection marks it `generated`).
bool generated(py::handle column) { return interop::truthy(optional_attr(column, "generated")); }

// The column arguments of a column the database always writes itself: its expression
// (SQLAlchemy's Computed: the INSERT leaves the column out, and a create or update naming it
// is refused) or an identity GENERATED ALWAYS; "" for any other column.
Text sa_column_args(py::handle column) {
    if (!generated(column)) return Text();
    py::object computed = optional_attr(column, "computed");
    if (computed.is_none()) return U"_sa.Identity(always=True)";
    py::object expression = interop::steal(PySequence_GetItem(computed.ptr(), 0));
    py::object stored = interop::steal(PySequence_GetItem(computed.ptr(), 1));
    Text out = U"_sa.Computed(" + comma_free_literal(expression);
    if (stored.ptr() == Py_True) out += U", persisted=True";
    if (stored.ptr() == Py_False) out += U", persisted=False";
    return out + U")";
}

// Column options beside the field's: the database name of a renamed column; for a key the
// database fills, that it does (SQLAlchemy leaves such a key out of the INSERT and reads it
// back; in a composite key it would send NULL otherwise); for another column the database
// fills, its default (SQLAlchemy then leaves the column out of the INSERT while the row
// holds None for it, and the row is read back after the commit).
Text sa_column_kwargs(py::handle column, const Column& c) {
    Text out;
    py::object db_name = optional_attr(column, "db_name");
    if (interop::truthy(db_name)) out += U"\"name\": " + quoted(db_name);
    if (interop::truthy(c.is_primary) && interop::truthy(optional_attr(column, "filled_by_database"))) {
        if (!out.empty()) out += U", ";
        out += interop::equals(c.type, "int") ? U"\"autoincrement\": True" : U"\"server_default\": _sa.FetchedValue()";
    } else if (database_default(column, c)) {
        if (!out.empty()) out += U", ";
        py::object text = optional_attr(column, "server_default");
        out += interop::truthy(text) ? U"\"server_default\": _sa.text(" + comma_free_literal(text) + U")"
                                     : Text(U"\"server_default\": _sa.FetchedValue()");
    }
    return out;
}

}  // namespace

// format_column(cls, column): the field line of the table model.
py::object format_column(Args& a) {
    py::handle cls = a[0];
    Column c(a[1]);
    const bool nullable = interop::truthy(c.nullable);
    const bool primary = interop::truthy(c.is_primary);
    std::vector<Text> options;
    add_default_option(c, nullable, options);
    // Reflection settles what the rules leave open (a record built from its fields alone
    // keeps them as they are): a given default wins over both factories, and only a key
    // that can hold the generated ids takes the id factory (so never a date or time key).
    const bool has_default = interop::truthy(c.default_) && interop::truthy(optional_attr(a[1], "default_wins"));
    const char32_t* factory = nullptr;
    if (interop::equals(c.type, "datetime")) {
        factory = U"default_factory=lambda: datetime.now()";
    } else if (interop::equals(c.type, "date")) {
        factory = U"default_factory=lambda: datetime.now().date()";
    } else if (interop::equals(c.type, "time")) {
        factory = U"default_factory=lambda: datetime.now().time()";
    } else if (interop::equals(c.type, "MysqlTime")) {
        // MySQL/MariaDB's TIME (varnolt_core.models.column_types) keeps the time factory
        factory = U"default_factory=MysqlTime.now";
    }
    // the database's own default wins over the date factories too: left out, the column
    // takes what the database gives it; a column it always writes itself takes nothing else
    const bool always = generated(a[1]);
    const bool filled = database_default(a[1], c) || (always && !primary);
    if (has_default || filled || always) factory = nullptr;
    if (filled && !interop::truthy(c.default_) && !nullable) options.emplace_back(U"default=None");
    if (primary && !has_default && !always && takes_id_factory(a[1]) &&
        interop::truthy(interop::get(globals(INTEROP_NAME("SourceEmitter")), INTEROP_NAME("default_factory")))) {
        options.emplace_back(U"default_factory=get_primary_id");
        if (nullable) remove_default_none(options);
    }
    if (primary && !factory && options.empty() &&
        interop::truthy(optional_attr(a[1], "filled_by_database"))) {
        // the database fills the key on insert: the model must not require it
        options.emplace_back(U"default=None");
    }
    if (primary) options.emplace_back(U"primary_key=True");
    if (factory) {
        options.emplace_back(factory);
        if (nullable) remove_default_none(options);
    }
    if (interop::truthy(c.max_length)) options.push_back(U"max_length=" + to_text(c.max_length));
    if (nullable) options.emplace_back(U"nullable=True");
    const bool numeric = is_numeric(c.sa_type);
    if (numeric && interop::truthy(c.precision)) options.push_back(U"max_digits=" + to_text(c.precision));
    if (numeric && interop::truthy(c.scale)) options.push_back(U"decimal_places=" + to_text(c.scale));
    if (interop::truthy(c.sa_type)) options.push_back(U"sa_type=" + to_text(c.sa_type));
    Text column_args = sa_column_args(a[1]);
    if (!column_args.empty()) options.push_back(U"sa_column_args=[" + column_args + U"]");
    Text column_kwargs = sa_column_kwargs(a[1], c);
    if (!column_kwargs.empty()) options.push_back(U"sa_column_kwargs={" + column_kwargs + U"}");
    if (interop::truthy(c.comment)) options.push_back(U"description=" + quoted(c.comment));

    const Text def = type_def(c, nullable);
    if (!interop::truthy(c.foreign_key) || crosses_schema(c.foreign_key)) return plain_line(cls, def, options);

    options.push_back(U"foreign_key=f\"" + foreign_key_target(c.foreign_key) + U"\"");
    return wrapped(cls, def + U" = Field(\n" + join_options(options) + U")", 8);
}

// format_column_table(cls, column): the filter "format_column_database".
py::object format_column_table(Args& a) {
    return interop::call_method(a[0], INTEROP_NAME("format_column"), a[1]);
}

namespace {

// The options of a create or update field after its default: the value's bounds, the
// 64-bit SQL type, the description.
void add_value_options(const Column& c, std::vector<Text>& options) {
    if (interop::truthy(c.max_length)) options.push_back(U"max_length=" + to_text(c.max_length));
    if (interop::truthy(c.sa_type) && interop::equals(c.sa_type, "BigInteger")) {
        options.emplace_back(U"sa_type=BigInteger");
    }
    const bool numeric = is_numeric(c.sa_type);
    if (numeric && interop::truthy(c.precision)) options.push_back(U"max_digits=" + to_text(c.precision));
    if (numeric && interop::truthy(c.scale)) options.push_back(U"decimal_places=" + to_text(c.scale));
    if (interop::truthy(c.comment)) options.push_back(U"description=" + quoted(c.comment));
}

}  // namespace

// format_column_base(cls, column): the field line of the create schema (and of the base
// the update schema derives from).
//
// A column the database fills (a default of its own, an identity) may be left out on create
// whether it is nullable or not: the field is optional, and left out it takes the database's
// value.
py::object format_column_base(Args& a) {
    Column c(a[1]);
    const bool nullable = interop::truthy(c.nullable);
    // (a template that still lists a column the database writes itself must not require it)
    const bool optional =
        nullable || ((database_default(a[1], c) || generated(a[1])) && !interop::truthy(c.default_));
    std::vector<Text> options;
    add_default_option(c, optional, options);
    add_value_options(c, options);
    return plain_line(a[0], type_def(c, optional), options);
}

// format_column_update(cls, column): the field line of the update schema. Every field may
// be left out (the row keeps its value), so each is optional without a default of its own;
// null for a column that can't hold it is refused by the table controller, not here.
py::object format_column_update(Args& a) {
    Column c(a[1]);
    std::vector<Text> options{U"default=None"};
    add_value_options(c, options);
    return plain_line(a[0], type_def(c, true), options);
}

// format_column_response(cls, column): the field line of the response model.
py::object format_column_response(Args& a) {
    Column c(a[1]);
    const bool nullable = interop::truthy(c.nullable);
    std::vector<Text> options;
    if (interop::truthy(c.comment)) options.push_back(U"description=" + quoted(c.comment));
    if (nullable) options.emplace_back(U"default=None");
    if (interop::truthy(c.sa_type) && interop::equals(c.sa_type, "BigInteger")) {
        options.emplace_back(U"sa_type=BigInteger");
    }
    return plain_line(a[0], type_def(c, nullable), options);
}

namespace {

// property and plural of a relationship record, in that order.
std::pair<py::object, py::object> relation_names(py::handle record) {
    py::object property = interop::call_method(record, INTEROP_NAME("get_property_name"),
                                               interop::get(record, INTEROP_NAME("constrained_column")));
    py::object plural = interop::call_method(record, INTEROP_NAME("get_plural_name"),
                                             interop::get(record, INTEROP_NAME("constrained_name")));
    return {property, plural};
}

}  // namespace

// format_column_child(column): the constrained side's attribute.
py::object format_column_child(Args& a) {
    py::handle record = a[0];
    auto [property, plural] = relation_names(record);
    Text line = to_text(property) + U": \"" + to_text(interop::get(record, INTEROP_NAME("referred_class"))) +
                U"\" = Relationship(back_populates=\"" + to_text(plural) +
                to_text(interop::get(record, INTEROP_NAME("alias_index"))) + U"\"" +
                relation_options(record, "get_child_options") + U")";
    return to_str(line);
}

// format_column_parent(column): the referred side's list attribute.
py::object format_column_parent(Args& a) {
    py::handle record = a[0];
    auto [property, plural] = relation_names(record);
    py::object name =
        interop::steal(PyNumber_Add(plural.ptr(), interop::get(record, INTEROP_NAME("alias_index")).ptr()));
    Text line = to_text(name) + U": list[\"" +
                to_text(interop::get(record, INTEROP_NAME("constrained_class"))) +
                U"\"] = Relationship(back_populates=\"" + to_text(property) + U"\"" +
                relation_options(record, "get_parent_options") + U")";
    return to_str(line);
}

}  // namespace source_emitter
