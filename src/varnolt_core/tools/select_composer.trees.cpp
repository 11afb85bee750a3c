// varnolt_core.tools.select_composer: the tree shaping of fetched rows.
#include "select_composer.hpp"

#include <unordered_map>

namespace select_composer {

// ---------------------------------------------------------------------------------------
// Tree shaping
// ---------------------------------------------------------------------------------------

namespace {

// Field selection of one node (method_name), with the entries already parsed when the
// parser is this module's own; otherwise the parser is asked for every node.
struct NodeSelector {
    py::handle cls;
    py::handle fields;
    py::handle tag;
    Companion method;
    Companion parser;
    py::object parsed;  // name -> alias, built on first use (own parser only)

    // The selection a loop applies to each node: cls.method_name, run inline while it is
    // this module's own (with the parser of the class it is bound to).
    NodeSelector(py::handle c, py::handle f, py::handle t)
        : cls(c),
          fields(f),
          tag(t),
          method(companion(c, OP_METHOD_NAME)),
          parser(companion(method.own ? py::handle(method.receiver) : c, OP_GET_FIELDS_AND_ALIAS)) {}

    // method_name itself, called on cls.
    NodeSelector(py::handle c, py::handle f, py::handle t, bool)
        : cls(c), fields(f), tag(t), parser(companion(c, OP_GET_FIELDS_AND_ALIAS)) {
        method.own = true;
    }

    py::object convert_fields() {
        if (parser.own && parsed) return parsed;
        py::dict out;
        py::object it = steal(PyObject_GetIter(fields.ptr()));
        while (PyObject* e = PyIter_Next(it.ptr())) {
            py::object entry = steal(e);
            auto [name, alias] = parse_with(parser, entry);
            setitem(out, name, alias);
        }
        if (PyErr_Occurred()) throw_py();
        if (parser.own) parsed = out;
        return out;
    }

    // The same result as the pop-and-set walk of select_inline, computed on a small list of
    // entries and written back at once. Only for a plain dict whose keys, like the aliases,
    // are exact strings (equality is then plain text equality). Returns false to decline.
    bool select_plain(PyObject* item, PyObject* convert) {
        if (!PyDict_CheckExact(item)) return false;
        std::vector<std::pair<PyObject*, PyObject*>> entries;  // borrowed while item is intact
        entries.reserve(PyDict_GET_SIZE(item) + 2);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(item, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            entries.emplace_back(k, v);
        }
        pos = 0;
        while (PyDict_Next(convert, &pos, &k, &v))
            if (!PyUnicode_CheckExact(v)) return false;
        // Text equality of two exact strings, cheapest tests first.
        auto same_text = [](PyObject* a, PyObject* b) {
            if (a == b) return true;
            if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
                return false;
            return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                               PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) == 0;
        };
        auto find = [&](PyObject* key) -> Py_ssize_t {
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].first == key) return static_cast<Py_ssize_t>(i);
            for (size_t i = 0; i < entries.size(); ++i)
                if (same_text(entries[i].first, key)) return static_cast<Py_ssize_t>(i);
            return -1;
        };
        std::vector<PyObject*> snapshot;
        snapshot.reserve(entries.size());
        for (auto& e : entries) snapshot.push_back(e.first);
        PyObject* children = K("children");
        PyObject* tag_key = K("tag");
        for (PyObject* key : snapshot) {
            Py_ssize_t at = find(key);
            if (at < 0) continue;  // cannot happen: each key is taken out only at its own turn
            std::pair<PyObject*, PyObject*> entry = entries[at];
            entries.erase(entries.begin() + at);
            PyObject* alias = PyDict_GetItemWithError(convert, key);
            if (!alias && PyErr_Occurred()) throw_py();
            if (alias) {
                Py_ssize_t existing = find(alias);
                if (existing >= 0)
                    entries[existing].second = entry.second;
                else
                    entries.emplace_back(alias, entry.second);
            } else if (same_text(key, children) || same_text(key, tag_key)) {
                entries.push_back(entry);
            }
        }
        // Hold the survivors while the dict is emptied, then put them back in order.
        for (auto& e : entries) {
            Py_INCREF(e.first);
            Py_INCREF(e.second);
        }
        PyDict_Clear(item);
        int rc = 0;
        for (auto& e : entries)
            if (rc == 0) rc = PyDict_SetItem(item, e.first, e.second);
        for (auto& e : entries) {
            Py_DECREF(e.first);
            Py_DECREF(e.second);
        }
        if (rc < 0) throw_py();
        return true;
    }

    void select_inline(py::handle item) {
        py::object node_tag = getitem(item, K("tag"));
        int r = PyObject_RichCompareBool(node_tag.ptr(), tag.ptr(), Py_NE);
        if (r < 0) throw_py();
        if (r) return;
        if (fields.is_none() || !truthy(fields)) return;
        py::object convert = convert_fields();
        if (select_plain(item.ptr(), convert.ptr())) return;
        py::object keys =
            steal(PyDict_CheckExact(item.ptr()) ? PyDict_Keys(item.ptr()) : PyMapping_Keys(item.ptr()));
        PyObject* children = K("children");
        PyObject* tag_key = K("tag");
        for (py::handle key : py::reinterpret_borrow<py::list>(keys)) {
            PyObject* alias = PyDict_GetItemWithError(convert.ptr(), key.ptr());
            if (!alias && PyErr_Occurred()) throw_py();
            if (alias) {
                py::object keep = py::reinterpret_borrow<py::object>(alias);
                py::object v = getitem(item, key);
                delitem(item, key);
                setitem(item, keep, v);
                continue;
            }
            int keep = PyObject_RichCompareBool(key.ptr(), children, Py_EQ);
            if (keep == 0) keep = PyObject_RichCompareBool(key.ptr(), tag_key, Py_EQ);
            if (keep < 0) throw_py();
            if (keep) {
                py::object v = getitem(item, key);
                delitem(item, key);
                setitem(item, key, v);
            } else {
                delitem(item, key);
            }
        }
    }

    void operator()(py::handle item) {
        if (method.own)
            select_inline(item);
        else
            call(method.callable, fields, item, tag);
    }
};

}  // namespace

py::object build_tree_by_pid_impl(py::handle cls, py::handle dict_items, py::handle field_id,
                                  py::handle field_pid, py::handle tag, py::handle fields) {
    Py_ssize_t n = PyObject_Size(dict_items.ptr());
    if (n < 0) throw_py();
    if (n == 0) return py::reinterpret_borrow<py::object>(dict_items);
    NodeSelector select(cls, fields, tag);
    py::tuple nodes = as_tuple(dict_items);
    if (field_id.is_none() || field_pid.is_none()) {
        py::list out;
        for (py::handle node : nodes) {
            select(node);
            out.append(node);
        }
        return out;
    }
    // First pass: id -> node (a later equal id wins). Second pass: hang each node under its
    // parent or make it a root. No recursion, so the depth of the tree costs no stack.
    py::dict node_map;
    for (py::handle node : nodes) setitem(node_map, getitem(node, field_id), node);
    py::list roots;
    PyObject* children_key = K("children");
    for (py::handle node : nodes) {
        py::object pid = getitem(node, field_pid);
        PyObject* parent = nullptr;
        if (!pid.is_none()) {
            parent = PyDict_GetItemWithError(node_map.ptr(), pid.ptr());
            if (!parent && PyErr_Occurred()) throw_py();
        }
        if (parent) {
            py::object p = py::reinterpret_borrow<py::object>(parent);
            if (!contains(p, children_key)) setitem(p, children_key, py::list());
            select(node);
            py::object kids = getitem(p, children_key);
            if (PyList_CheckExact(kids.ptr())) {
                if (PyList_Append(kids.ptr(), node.ptr()) < 0) throw_py();
            } else {
                call(getattr_(kids, "append"), node);
            }
        } else {
            select(node);
            roots.append(node);
        }
    }
    return roots;
}

py::object build_tree_convert_dict_impl(py::handle cls, py::handle items, py::handle field_children,
                                        py::handle tag, py::handle model_class) {
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) throw_py();
    if (n == 0) return py::reinterpret_borrow<py::object>(items);
    // model_class is the class the nodes are answered by (a response model, maybe); the rows
    // are of a table model, whose columns say too which fields hold credentials
    py::object first = PySequence_Check(items.ptr()) ? steal(PySequence_GetItem(items.ptr(), 0)) : py::object();
    auto [names_obj, bigint] = class_fields(model_class, first ? py::handle(py::type::handle_of(first)) : py::handle());
    py::tuple names = as_tuple(names_obj);
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    std::vector<char> is_big(count);
    for (Py_ssize_t i = 0; i < count; ++i) is_big[i] = contains(bigint, PyTuple_GET_ITEM(names.ptr(), i));
    const bool with_tag = !tag.is_none() && PyUnicode_GET_LENGTH(tag.ptr()) > 0;
    const bool with_children = !field_children.is_none() && PyUnicode_GET_LENGTH(field_children.ptr()) > 0;
    ValueFormatter format(cls);
    Conversions conversions(format, is_big);
    AttributeDicts attribute_dicts;
    PyObject* tag_key = K("tag");

    // Every node has the same keys in the same order: lay them out once and copy that key
    // table for each row, then fill in the values.
    py::object layout = steal(PyDict_New());
    if (with_tag && PyDict_SetItem(layout.ptr(), tag_key, tag.ptr()) < 0) throw_py();
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyDict_SetItem(layout.ptr(), PyTuple_GET_ITEM(names.ptr(), i), Py_None) < 0) throw_py();
    if (with_children && PyDict_SetItem(layout.ptr(), field_children.ptr(), Py_None) < 0) throw_py();

    std::vector<PyObject*> name_list(count);
    for (Py_ssize_t i = 0; i < count; ++i) name_list[i] = PyTuple_GET_ITEM(names.ptr(), i);
    RowReader reader(name_list);
    // values[0..count): the fields; values[count]: the related rows (with_children)
    std::vector<PyObject*> values(count + (with_children ? 1 : 0), nullptr);
    interop::DictLayout fill(layout);
    std::vector<Py_ssize_t> place_of(values.size());
    for (Py_ssize_t i = 0; i < count; ++i) place_of[i] = fill.place(name_list[i]);
    if (with_children) place_of[count] = fill.place(field_children.ptr());

    py::list out;
    interop::RowSource rows(items);
    while (PyObject* r = rows.next()) {
        rows.prefetch(0);
        py::object row = steal(r);
        py::object m = attribute_dicts.of(row.ptr());
        reader.read(m.ptr(), values.data());
        ValuesGuard held{values};
        for (Py_ssize_t i = 0; i < count; ++i) conversions(values.data(), i, i);
        if (with_children) values[count] = mapping_value(m.ptr(), field_children.ptr());
        py::object node = fill.make(values.data(), place_of.data(), place_of.size());
        if (PyList_Append(out.ptr(), node.ptr()) < 0) throw_py();
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

namespace {

// Exact-string text equality, cheapest tests first.
bool same_str(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) ==
           0;
}

// The ids and parent ids of a tree's rows as 64-bit numbers, while every one read is an
// exact int or None; and, from them, each row's parent row.
class NumericKeys {
public:
    explicit NumericKeys(Py_ssize_t rows) : on_(rows > 0) {
        if (!on_) return;
        id_.reserve(static_cast<size_t>(rows));
        pid_.reserve(static_cast<size_t>(rows));
    }

    // Records one row's id and parent id as read; any other kind of value ends the numbers.
    void add(PyObject* id, PyObject* pid) {
        if (!on_) return;
        Key a, b;
        on_ = number(id, a) && number(pid, b);
        if (!on_) return;
        id_.push_back(a);
        pid_.push_back(b);
    }
    bool on() const { return on_; }
    bool usable(Py_ssize_t rows) const { return on_ && id_.size() == static_cast<size_t>(rows); }

    // Once the numbers end: the converted ids and parent ids of the rows recorded so far,
    // made again from their numbers (big-integer columns as their texts), appended in order.
    void materialize(std::vector<py::object>& ids, std::vector<py::object>& pids, bool big) const {
        auto value = [big](const Key& k) -> py::object {
            if (k.none) return py::none();
            PyObject* number = PyLong_FromLongLong(k.value);
            if (!number) throw_py();
            if (big && !(number = bigint_text(number))) throw_py();
            return steal(number);
        };
        for (size_t i = ids.size(); i < id_.size(); ++i) {
            ids.push_back(value(id_[i]));
            pids.push_back(value(pid_[i]));
        }
    }

    // Row -> the row of its parent (the last row whose id equals its parent id), or -1.
    class Index {
    public:
        Index(const NumericKeys& keys) : keys_(keys) {
            long long low = 0, high = 0;
            bool any = false;
            for (const Key& k : keys.id_) {
                if (k.none) continue;
                low = any ? std::min(low, k.value) : k.value;
                high = any ? std::max(high, k.value) : k.value;
                any = true;
            }
            // Ids of one table are mostly a dense run: a plain array then, a hash map otherwise.
            const unsigned long long span =
                any ? static_cast<unsigned long long>(high) - static_cast<unsigned long long>(low) : 0;
            dense_ = any && span < 4 * keys.id_.size() + 64;
            low_ = low;
            if (dense_)
                row_of_.assign(span + 1, -1);
            else
                sparse_.reserve(keys.id_.size());
            for (size_t i = 0; i < keys.id_.size(); ++i) {
                const Key& k = keys.id_[i];
                if (k.none) continue;  // a parent id of None is never looked up
                if (dense_)
                    row_of_[static_cast<size_t>(static_cast<unsigned long long>(k.value) -
                                                static_cast<unsigned long long>(low))] =
                        static_cast<Py_ssize_t>(i);
                else
                    sparse_[k.value] = static_cast<Py_ssize_t>(i);
            }
        }
        Py_ssize_t parent_of(size_t row) const {
            const Key& p = keys_.pid_[row];
            if (p.none) return -1;
            if (!dense_) {
                auto found = sparse_.find(p.value);
                return found == sparse_.end() ? -1 : found->second;
            }
            const unsigned long long at =
                static_cast<unsigned long long>(p.value) - static_cast<unsigned long long>(low_);
            return at < row_of_.size() ? row_of_[at] : -1;
        }

    private:
        const NumericKeys& keys_;
        bool dense_ = false;
        long long low_ = 0;
        std::vector<Py_ssize_t> row_of_;
        std::unordered_map<long long, Py_ssize_t> sparse_;
    };
    Index index() const { return Index(*this); }

private:
    struct Key {
        long long value = 0;
        bool none = false;
    };
    static bool number(PyObject* v, Key& out) {
        if (v == Py_None) {
            out.none = true;
            return true;
        }
        return exact_int64(v, out.value);
    }

    bool on_;
    std::vector<Key> id_, pid_;
};

// build_tree of main rows hung by id and parent id, in one pass over the rows plus the
// linking pass, building only the keys each node keeps after its field selection. Taken
// only while the class still uses this module's own converters, hanger, selection and
// parser, with no relationship, a non-empty tag, both keys given and plain string names;
// it then gives exactly the nodes of the step-by-step algorithm (which selection keeps
// which value under which key is worked out once, on the key list, by running the
// selection's own rules on it). Returns an empty object to decline, before touching a row.
py::object build_tree_fused(py::handle cls, py::handle items, py::handle tag, py::handle field_id,
                            py::handle field_pid, py::handle fields, py::handle field_class,
                            py::handle model_class) {
    // Each companion must be this module's own, bound to cls itself (a companion bound to
    // another class looks its own companions up there).
    for (Op op :
         {OP_BUILD_TREE_CONVERT_DICT, OP_BUILD_TREE_BY_PID, OP_METHOD_NAME, OP_GET_FIELDS_AND_ALIAS}) {
        Companion c = companion(cls, op);
        if (!c.own || (c.receiver && !c.receiver.is(cls))) return {};
    }
    if (!PyUnicode_CheckExact(tag.ptr()) || PyUnicode_GET_LENGTH(tag.ptr()) == 0) return {};
    if (!PyUnicode_CheckExact(field_id.ptr()) || !PyUnicode_CheckExact(field_pid.ptr())) return {};
    const bool selecting = !fields.is_none() && truthy(fields);
    if (selecting && !PyList_CheckExact(fields.ptr()) && !PyTuple_CheckExact(fields.ptr())) return {};
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) throw_py();
    if (n == 0) return {};

    auto [names_obj, bigint] = class_fields(field_class, model_class);
    py::tuple names = as_tuple(names_obj);
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    PyObject* children_key = K("children");
    PyObject* tag_key = K("tag");
    std::vector<PyObject*> name_list(count);
    Py_ssize_t id_at = -1, pid_at = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_CheckExact(name) || same_str(name, children_key) || same_str(name, tag_key)) return {};
        name_list[i] = name;
        if (id_at < 0 && same_str(name, field_id.ptr())) id_at = i;
        if (pid_at < 0 && same_str(name, field_pid.ptr())) pid_at = i;
    }
    if (id_at < 0 || pid_at < 0) return {};

    // The selection, parsed once (name -> alias, a later alias of a name wins). An entry the
    // parser refuses declines: the step-by-step path raises it in its own order.
    std::vector<std::pair<py::object, py::object>> convert;  // (name, alias), first place kept
    if (selecting) {
        py::object seq = steal(PySequence_Fast(fields.ptr(), "fields"));
        for (Py_ssize_t e = 0; e < PySequence_Fast_GET_SIZE(seq.ptr()); ++e) {
            py::tuple pair;
            try {
                pair = parse_field_entry(PySequence_Fast_GET_ITEM(seq.ptr(), e));
            } catch (py::error_already_set&) {
                return {};
            }
            py::object name = pair[0], alias = pair[1];
            for (PyObject* t : {name.ptr(), alias.ptr()})
                if (same_str(t, children_key) || same_str(t, tag_key)) return {};
            bool found = false;
            for (auto& c : convert)
                if (same_str(c.first.ptr(), name.ptr())) {
                    c.second = alias;
                    found = true;
                }
            if (!found) convert.emplace_back(name, alias);
        }
    }

    // Run the selection on the key list: (key, field index or -1 for "tag") in node order.
    std::vector<std::pair<PyObject*, Py_ssize_t>> keys;
    keys.emplace_back(tag_key, -1);
    for (Py_ssize_t i = 0; i < count; ++i) keys.emplace_back(name_list[i], i);
    if (selecting) {
        auto find = [&](PyObject* key) -> Py_ssize_t {
            for (size_t i = 0; i < keys.size(); ++i)
                if (same_str(keys[i].first, key)) return (Py_ssize_t)i;
            return -1;
        };
        std::vector<PyObject*> snapshot;
        for (auto& k : keys) snapshot.push_back(k.first);
        for (PyObject* key : snapshot) {
            Py_ssize_t at = find(key);
            if (at < 0) continue;
            auto entry = keys[at];
            keys.erase(keys.begin() + at);
            PyObject* alias = nullptr;
            for (auto& c : convert)
                if (same_str(c.first.ptr(), key)) alias = c.second.ptr();
            if (alias) {
                Py_ssize_t existing = find(alias);
                if (existing >= 0)
                    keys[existing].second = entry.second;
                else
                    keys.emplace_back(alias, entry.second);
            } else if (same_str(key, tag_key)) {
                keys.push_back(entry);
            }
        }
    }
    std::vector<char> wanted(count, 0), is_big(count, 0);
    for (auto& k : keys)
        if (k.second >= 0) wanted[k.second] = 1;
    wanted[id_at] = wanted[pid_at] = 1;
    for (Py_ssize_t i = 0; i < count; ++i) is_big[i] = contains(bigint, name_list[i]);

    py::object layout = steal(PyDict_New());
    for (auto& k : keys)
        if (PyDict_SetItem(layout.ptr(), k.first, k.second < 0 ? tag.ptr() : Py_None) < 0) throw_py();
    interop::DictLayout fill(layout);
    std::vector<Py_ssize_t> place_of, source_of;  // per kept field: its place, its field index
    for (auto& k : keys) {
        if (k.second < 0) continue;
        place_of.push_back(fill.place(k.first));
        source_of.push_back(k.second);
    }
    std::vector<PyObject*> kept(place_of.size(), nullptr);

    ValueFormatter format(cls);
    Conversions conversions(format, is_big);
    RowReader reader(name_list);
    std::vector<PyObject*> values(count, nullptr);
    std::vector<Py_ssize_t> every_field, wanted_fields;  // field indices, in field order
    for (Py_ssize_t i = 0; i < count; ++i) {
        every_field.push_back(i);
        if (wanted[i]) wanted_fields.push_back(i);
    }
    AttributeDicts attribute_dicts;
    ResultList nodes(items);
    std::vector<py::object> ids, pids;  // as converted: the keys of the general linking
    // With this module's own formatter, exact ints of two columns of the same kind (both big
    // integers, shown as texts, or neither) convert to equal values exactly when they are
    // equal numbers: while every id and parent id read is an exact int in 64 bits or None,
    // the hierarchy is built on the numbers.
    NumericKeys numbers(format.fmt.own && is_big[id_at] == is_big[pid_at] ? n : 0);
    interop::RowSource rows(items);
    while (PyObject* r = rows.next()) {
        rows.prefetch(0);
        py::object row = steal(r);
        py::object m = attribute_dicts.of(row.ptr());
        reader.read(m.ptr(), values.data(), &wanted);
        // the places that hold a value: the wanted ones, unless an unneeded value was kept
        const std::vector<Py_ssize_t>& held_at = reader.kept_unneeded ? every_field : wanted_fields;
        ValuesGuard held{values, 0, &held_at};
        numbers.add(values[id_at], values[pid_at]);
        // convert in field order what is kept (and what could fail to convert)
        bool containers = false;
        for (Py_ssize_t i : held_at)
            if (values[i]) containers |= conversions(values.data(), i, i);  // else not kept, nothing to fail
        for (size_t j = 0; j < kept.size(); ++j) {
            kept[j] = values[source_of[j]];
            Py_INCREF(kept[j]);
        }
        py::object node = fill.make(kept.data(), place_of.data(), place_of.size(), containers);
        if (!numbers.on()) {  // the keys of the general linking, from the first row without numbers
            numbers.materialize(ids, pids, is_big[id_at]);
            ids.push_back(py::reinterpret_borrow<py::object>(values[id_at]));
            pids.push_back(py::reinterpret_borrow<py::object>(values[pid_at]));
        }
        nodes.add(std::move(node));
    }
    if (PyErr_Occurred()) throw_py();

    // id -> node (a later equal id wins), then each node under its parent or among the roots
    const Py_ssize_t built = nodes.size();
    py::list roots;
    // The children list of each node, once made: nodes are fresh dicts no other code sees
    // while they are linked, so the list put under "children" stays the one recorded here.
    std::vector<PyObject*> kids(static_cast<size_t>(built), nullptr);
    auto hang = [&](Py_ssize_t i, Py_ssize_t parent) {
        PyObject* node = nodes.at(i);
        if (parent < 0) {
            if (PyList_Append(roots.ptr(), node) < 0) throw_py();
            return;
        }
        PyObject*& list = kids[static_cast<size_t>(parent)];
        if (!list) {
            py::object fresh = steal(PyList_New(0));
            if (PyDict_SetItem(nodes.at(parent), children_key, fresh.ptr()) < 0) throw_py();
            list = fresh.ptr();
        }
        if (PyList_Append(list, node) < 0) throw_py();
    };
    if (numbers.usable(built)) {
        NumericKeys::Index index = numbers.index();
        for (Py_ssize_t i = 0; i < built; ++i) hang(i, index.parent_of(static_cast<size_t>(i)));
        return roots;
    }
    py::object node_map = steal(_PyDict_NewPresized(built));
    for (Py_ssize_t i = 0; i < built; ++i)
        if (PyDict_SetItem(node_map.ptr(), ids[i].ptr(), nodes.at(i)) < 0) throw_py();
    for (Py_ssize_t i = 0; i < built; ++i) {
        PyObject* node = nodes.at(i);
        PyObject* parent = nullptr;
        if (pids[i].ptr() != Py_None) {
            parent = PyDict_GetItemWithError(node_map.ptr(), pids[i].ptr());
            if (!parent && PyErr_Occurred()) throw_py();
        }
        if (!parent) {
            if (PyList_Append(roots.ptr(), node) < 0) throw_py();
            continue;
        }
        PyObject* list = PyDict_GetItemWithError(parent, children_key);
        if (!list) {
            if (PyErr_Occurred()) throw_py();
            py::object fresh = steal(PyList_New(0));
            if (PyDict_SetItem(parent, children_key, fresh.ptr()) < 0) throw_py();
            list = fresh.ptr();
        }
        if (PyList_Append(list, node) < 0) throw_py();
    }
    return roots;
}

}  // namespace

// _build_tree_convert_dict(cls, items, *, field_children, tag, model_class)
py::object build_tree_convert_dict(Args& a) {
    return build_tree_convert_dict_impl(a[0], a[1], a[2], a[3], a[4]);
}

// _get_response_class_from_items_0(cls, item)
py::object get_response_class_from_items_0(Args& a) {
    py::object type = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(a[1].ptr()));
    py::object module_name = getattr_(type, "__module__");
    py::object name = getattr_(type, "__name__");
    static interop::Cached import_module{"importlib", "import_module"};
    py::object module = call(import_module(), module_name);
    py::str wanted = concat({name, u("Response")});
    PyObject* found = PyObject_GetAttr(module.ptr(), wanted.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
        PyErr_Clear();
        return type;
    }
    py::object response = steal(found);
    return response.is_none() ? type : response;
}

// _build_tree_by_pid(cls, dict_items, field_id, field_pid, tag, fields)
py::object build_tree_by_pid(Args& a) { return build_tree_by_pid_impl(a[0], a[1], a[2], a[3], a[4], a[5]); }

// method_name(cls, fields, item, tag)
py::object method_name(Args& a) {
    NodeSelector select(a[0], a[1], a[3], true);
    select.select_inline(a[2]);
    return py::none();
}

namespace {

// Refuses (ValueError) a pair of id and parent-id keys that would hang nodes by something
// the nodes of `node_class` don't carry; a pair with a key unset hangs nothing.
void check_tree_keys(py::handle model_class, py::handle node_class, py::handle field_id, py::handle field_pid) {
    if (field_id.is_none() || field_pid.is_none()) return;
    py::object names = class_fields(node_class, model_class).first;
    for (py::handle key : {field_id, field_pid}) {
        if (!contains(names, key)) raise_no_field(model_class, key);
        // nodes are hung by the values of their keys: a column of arrays or mappings (JSON)
        // has values that can't be looked up as keys
        py::object column = column_attribute(model_class, key);
        if (!column) continue;
        py::object held = python_type_of(getattr_(getattr_(column, "expression"), "type"));
        if (held && PyType_Check(held.ptr()) &&
            (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(held.ptr()), &PyList_Type) ||
             PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(held.ptr()), &PyDict_Type)))
            raise_value_error(concat({fmt_of(getattr_(model_class, "__name__")), u("的'"), fmt_of(key),
                                      u("'字段的值不能作为树节点的键")}));
    }
}

}  // namespace

// The tree settings of a query checked against the model (ValueError), so a request that
// names what the model lacks is refused whatever rows there are: the relationship (a
// collection, so its rows can become child nodes; a name that is not a relationship must not
// pull a column, or anything else, into the nodes) and the keys the nodes are hung by.
// Returns the relationship property, or an empty object when the tree has none.
py::object check_tree_settings(py::handle tree, py::handle model_class, py::handle field_class) {
    py::object field_children = getattr_(tree, "field_children");
    py::object relation;
    if (truthy(field_children)) {
        relation = relationship_property(model_class, field_children);
        if (!relation) raise_no_field(model_class, field_children);
        if (!truthy(getattr_(relation, "uselist")))
            raise_value_error(concat({fmt_of(getattr_(model_class, "__name__")), u("的'"), fmt_of(field_children),
                                      u("'不是一对多关系，不能作为子表")}));
    }
    check_tree_keys(model_class, field_class, getattr_(tree, "field_id"), getattr_(tree, "field_pid"));
    if (relation && truthy(tree)) {
        py::object child_class = getattr_(getattr_(relation, "mapper"), "class_");
        check_tree_keys(child_class, child_class, getattr_(tree, "children_id"), getattr_(tree, "children_pid"));
    }
    return relation;
}

// build_tree(cls, items, *, query, model_class, response_class)
py::object build_tree(Args& a) {
    py::handle cls = a[0], items = a[1], query = a[2], model_class = a[3], response_class = a[4];
    py::object tree = getattr_(query, "tree");
    py::object field_children = getattr_(tree, "field_children");
    py::object tag = truthy(tree) ? getattr_(tree, "field_tag") : py::none();
    py::handle field_class = response_class.is_none() ? model_class : response_class;
    py::object relation = check_tree_settings(tree, model_class, field_class);
    if (!relation) {
        py::object fused =
            build_tree_fused(cls, items, tag, getattr_(tree, "field_id"), getattr_(tree, "field_pid"),
                             getattr_(query, "fields"), field_class, model_class);
        if (fused) return fused;
    }
    py::object convert = getattr_(cls, "_build_tree_convert_dict");
    py::object dict_items = call_kw(convert, INTEROP_KWNAMES("field_children", "tag", "model_class"), items,
                                    field_children, tag, field_class);
    if (relation) {
        py::object child_class = getattr_(getattr_(relation, "mapper"), "class_");
        py::object children_tag = getattr_(tree, "children_tag");
        py::object children_id = truthy(tree) ? getattr_(tree, "children_id") : py::none();
        py::object children_pid = truthy(tree) ? getattr_(tree, "children_pid") : py::none();
        py::object children_fields = truthy(tree) ? getattr_(tree, "children_fields") : py::none();
        py::object by_pid = getattr_(cls, "_build_tree_by_pid");
        py::tuple nodes = as_tuple(dict_items);
        for (py::handle node : nodes) {
            py::object related = getitem(node, field_children);
            delitem(node, field_children);
            if (!truthy(related)) continue;
            py::object kids = call_kw(convert, INTEROP_KWNAMES("field_children", "tag", "model_class"),
                                      related, py::none(), children_tag, child_class);
            kids = call_kw(by_pid, INTEROP_KWNAMES("field_id", "field_pid", "tag", "fields"), kids,
                           children_id, children_pid, children_tag, children_fields);
            setitem(node, K("children"), kids);
        }
    }
    // read first and in this order (the order of call arguments is unspecified)
    py::object field_id = getattr_(tree, "field_id");
    py::object field_pid = getattr_(tree, "field_pid");
    py::object fields = getattr_(query, "fields");
    return call_kw(getattr_(cls, "_build_tree_by_pid"),
                   INTEROP_KWNAMES("field_id", "field_pid", "tag", "fields"), dict_items, field_id, field_pid,
                   tag, fields);
}

// _reset_select_fields_with_tag(cls, items, tag, fields)
py::object reset_select_fields_with_tag(Args& a) {
    interop::DepthGuard guard(" while walking tree nodes");
    py::handle cls = a[0], items = a[1], tag = a[2], fields = a[3];
    py::list out;
    py::str children("children"), tag_key("tag");
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* n = PyIter_Next(it.ptr())) {
        py::object node = steal(n);
        py::object keys = getattr_(node, "keys")();
        if (contains(keys, children)) {
            py::object sub =
                call(getattr_(cls, "_reset_select_fields_with_tag"), getitem(node, children), tag, fields);
            setitem(node, children, sub);
        }
        if (contains(keys, tag_key) && equal(getitem(node, tag_key), tag))
            node = call(getattr_(cls, "_result_select_fields"), node, keys, fields, node);
        out.append(node);
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// _result_select_fields(cls, item, item_keys, fields, result_item)
py::object result_select_fields(Args& a) {
    py::handle cls = a[0], item = a[1], item_keys = a[2], fields = a[3], result_item = a[4];
    if (fields.is_none() || !truthy(fields)) return py::reinterpret_borrow<py::object>(item);
    Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
    py::object it = steal(PyObject_GetIter(fields.ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        py::object entry = steal(e);
        auto [name, alias] = parse_with(parser, entry);
        setitem(result_item, alias, getitem(item, name));
    }
    if (PyErr_Occurred()) throw_py();
    py::str children("children");
    if (contains(item_keys, children)) setitem(result_item, children, getitem(item, children));
    return py::reinterpret_borrow<py::object>(result_item);
}

}  // namespace select_composer
