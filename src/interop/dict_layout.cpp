#include <interop/capi.hpp>
#include <interop/dict_layout.hpp>
#include <interop/module.hpp>

#include <cstdint>

namespace interop {

namespace {

// Where the value of place 0 lies in a copy, and the distance between two places.
struct Slots {
    char* first = nullptr;
    size_t stride = 0;
    PyObject** at(Py_ssize_t place) const {
        return reinterpret_cast<PyObject**>(first + size_t(place) * stride);
    }
};

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define VARNOLT_DICT_LAYOUTS 1

// The parts of CPython 3.11's dict tables used here. A key-sharing dict's ma_values points
// at its array of values, one per entry of the shared key table; a combined table is this
// head, its index array, then its entries (key and value, with the hash unless every key
// is a string).
struct KeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;  // 0: any keys, 1: string keys, 2: shared (split) keys
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
};
static_assert(sizeof(KeysHead) == 32, "dict key table head of CPython 3.11");
struct GeneralEntry {
    Py_hash_t hash;
    PyObject* key;
    PyObject* value;
};
struct UnicodeEntry {
    PyObject* key;
    PyObject* value;
};
// A class's key table takes at most 30 keys (SHARED_KEYS_MAX_SIZE), less the one its first
// instance takes from that reserve.
constexpr size_t max_shared_keys = 29;

PyDictObject* as_dict(PyObject* d) { return reinterpret_cast<PyDictObject*>(d); }
PyObject** shared_values(PyObject* d) { return reinterpret_cast<PyObject**>(as_dict(d)->ma_values); }

// The value slots of a combined table holding exactly `keys` (by identity, in order).
Slots combined_slots(PyObject* d, const std::vector<PyObject*>& keys) {
    PyDictObject* mp = as_dict(d);
    const Py_ssize_t n = static_cast<Py_ssize_t>(keys.size());
    if (mp->ma_values != nullptr || mp->ma_used != n) return {};
    auto* head = reinterpret_cast<KeysHead*>(mp->ma_keys);
    if (head->dk_nentries != n || head->dk_kind > 1) return {};
    char* entries =
        reinterpret_cast<char*>(head) + sizeof(KeysHead) + (size_t(1) << head->dk_log2_index_bytes);
    const bool general = head->dk_kind == 0;
    const size_t stride = general ? sizeof(GeneralEntry) : sizeof(UnicodeEntry);
    const size_t key_at = general ? offsetof(GeneralEntry, key) : offsetof(UnicodeEntry, key);
    const size_t value_at = general ? offsetof(GeneralEntry, value) : offsetof(UnicodeEntry, value);
    for (Py_ssize_t j = 0; j < n; ++j)
        if (*reinterpret_cast<PyObject**>(entries + size_t(j) * stride + key_at) != keys[size_t(j)])
            return {};
    return {entries + value_at, stride};
}

// The (key, value) pairs of d as the dict API walks them.
std::vector<std::pair<PyObject*, PyObject*>> walk(PyObject* d) {
    std::vector<std::pair<PyObject*, PyObject*>> out;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(d, &pos, &k, &v)) out.emplace_back(k, v);
    return out;
}

// The combined-table layout above, checked once against PyDict_Next on copies of two small
// dicts (string keys only, and mixed keys): stores by place stay off unless both agree.
bool combined_layout_checked() {
    static const bool ok = [] {
        for (int mixed = 0; mixed < 2; ++mixed) {
            py::object layout = steal(PyDict_New());
            std::vector<py::object> held;
            std::vector<PyObject*> keys;
            for (int i = 0; i < 7; ++i) {
                held.push_back(mixed && i % 2 ? steal(PyLong_FromLong(i))
                                              : steal(PyUnicode_FromFormat("k%d", i)));
                keys.push_back(held.back().ptr());
                held.push_back(steal(PyLong_FromLong(100 + i)));
                if (PyDict_SetItem(layout.ptr(), keys.back(), held.back().ptr()) < 0) throw_error();
            }
            py::object copy = steal(PyDict_Copy(layout.ptr()));
            Slots slots = combined_slots(copy.ptr(), keys);
            if (!slots.first) return false;
            auto pairs = walk(copy.ptr());
            if (pairs.size() != keys.size()) return false;
            for (size_t j = 0; j < pairs.size(); ++j)
                if (pairs[j].first != keys[j] || pairs[j].second != *slots.at(Py_ssize_t(j))) return false;
        }
        return true;
    }();
    return ok;
}

// Key-sharing tables made so far, by their key tuple: making one costs a class, so the
// layouts of repeated queries reuse it. Bounded; let go at exit.
PyObject* g_shared_tables = nullptr;

bool shared_layout_checked();

// A key-sharing dict with `keys`, in order, each holding its place number (0, 1, ...) as
// its value; empty when CPython does not give one or it is not laid out as expected. Its
// copies share its key table. `check` is off only for the layout check itself.
py::object shared_table(const std::vector<PyObject*>& keys, bool check = true) {
    if (keys.empty() || keys.size() > max_shared_keys) return {};
    if (check && !shared_layout_checked()) return {};
    for (PyObject* k : keys)
        if (!PyUnicode_CheckExact(k)) return {};
    if (!g_shared_tables) {
        g_shared_tables = PyDict_New();
        if (!g_shared_tables) throw_error();
        detail::release_at_exit([] { Py_CLEAR(g_shared_tables); });
    }
    py::object id = steal(PyTuple_New(Py_ssize_t(keys.size())));
    for (size_t j = 0; j < keys.size(); ++j) {
        Py_INCREF(keys[j]);
        PyTuple_SET_ITEM(id.ptr(), Py_ssize_t(j), keys[j]);
    }
    if (PyObject* found = PyDict_GetItemWithError(g_shared_tables, id.ptr()))
        return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw_error();

    // The attribute dict of a fresh instance of a fresh class is a key-sharing dict with an
    // empty key table; keys stored into it join that table in order.
    py::object cls =
        steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "row", PyDict_New()));
    py::object instance = steal(PyObject_CallNoArgs(cls.ptr()));
    py::object table = steal(PyObject_GenericGetDict(instance.ptr(), nullptr));
    if (!PyDict_CheckExact(table.ptr()) || !as_dict(table.ptr())->ma_values ||
        PyDict_GET_SIZE(table.ptr()) != 0)
        return {};
    std::vector<py::object> numbers;
    for (size_t j = 0; j < keys.size(); ++j) {
        numbers.push_back(steal(PyLong_FromSize_t(j)));
        if (PyDict_SetItem(table.ptr(), keys[j], numbers.back().ptr()) < 0) throw_error();
    }
    if (!as_dict(table.ptr())->ma_values || PyDict_GET_SIZE(table.ptr()) != Py_ssize_t(keys.size()))
        return {};
    for (size_t j = 0; j < keys.size(); ++j)
        if (shared_values(table.ptr())[j] != numbers[j].ptr()) return {};
    // A copy's array of values has room for the table's keys plus the keys the table may
    // still take, which is many while the class is new. Each new instance of the class takes
    // one from that reserve, down to one, as CPython does for every class: once it is spent,
    // a copy is sized to its keys (and one more), smaller than a combined table of them.
    auto* head = reinterpret_cast<KeysHead*>(as_dict(table.ptr())->ma_keys);
    for (size_t spent = 0; head->dk_usable > 1 && spent < max_shared_keys; ++spent)
        steal(PyObject_CallNoArgs(cls.ptr()));
    if (as_dict(table.ptr())->ma_keys != reinterpret_cast<PyDictKeysObject*>(head)) return {};
    if (PyDict_GET_SIZE(g_shared_tables) >= 256) PyDict_Clear(g_shared_tables);
    if (PyDict_SetItem(g_shared_tables, id.ptr(), table.ptr()) < 0) throw_error();
    return table;
}

// The key objects of a key-sharing dict's table, in place order (borrowed).
std::vector<PyObject*> shared_keys(PyObject* d) {
    auto* head = reinterpret_cast<KeysHead*>(as_dict(d)->ma_keys);
    if (head->dk_kind != 2) return {};
    auto* entries = reinterpret_cast<UnicodeEntry*>(reinterpret_cast<char*>(head) + sizeof(KeysHead) +
                                                    (size_t(1) << head->dk_log2_index_bytes));
    std::vector<PyObject*> out;
    for (Py_ssize_t j = 0; j < head->dk_nentries; ++j) out.push_back(entries[j].key);
    return out;
}

// The key-sharing layout, checked once: a table whose keys went in as k0, k1, ... holding
// the place numbers must list k0, k1, ... in its key table and hold j at place j.
bool shared_layout_checked() {
    static const bool ok = [] {
        std::vector<py::object> held;
        std::vector<PyObject*> keys;
        for (int i = 0; i < 3; ++i) {
            held.push_back(steal(PyUnicode_FromFormat("layout_check_%d", i)));
            keys.push_back(held.back().ptr());
        }
        py::object table = shared_table(keys, false);
        return table && shared_keys(table.ptr()) == keys;
    }();
    return ok;
}

// A key-sharing copy of `layout` (same keys, order and values), or empty.
py::object shared_twin(PyObject* layout, const std::vector<PyObject*>& keys) {
    py::object table = shared_table(keys);
    if (!table) return {};
    py::object twin = steal(PyDict_Copy(table.ptr()));
    auto pairs = walk(layout);
    for (auto& [k, v] : pairs)
        if (PyDict_SetItem(twin.ptr(), k, v) < 0) throw_error();
    PyDictObject* mp = as_dict(twin.ptr());
    if (!mp->ma_values || mp->ma_keys != as_dict(table.ptr())->ma_keys) return {};
    for (size_t j = 0; j < pairs.size(); ++j)
        if (shared_values(twin.ptr())[j] != pairs[j].second) return {};
    return twin;
}
#endif

}  // namespace

void DictLayout::init(py::object layout) {
    if (!PyDict_CheckExact(layout.ptr())) throw py::type_error("a layout must be a dict");
    kind_ = Kind::plain;
    keys_.clear();
    // A copy of its own: the caller's dict may change while the layout is used, and keys_
    // are borrowed from the template.
    template_ = steal(PyDict_Copy(layout.ptr()));
    for (auto& [k, v] : walk(template_.ptr())) keys_.push_back(k);
#ifdef VARNOLT_DICT_LAYOUTS
    if (py::object twin = shared_twin(template_.ptr(), keys_)) {
        template_ = std::move(twin);
        keys_.clear();
        for (auto& [k, v] : walk(template_.ptr())) keys_.push_back(k);
        kind_ = Kind::shared_keys;
    } else if (combined_layout_checked()) {
        kind_ = Kind::cloned_table;
    }
#endif
}

Py_ssize_t DictLayout::place(PyObject* key) const {
    for (size_t j = 0; j < keys_.size(); ++j)
        if (keys_[j] == key) return Py_ssize_t(j);
    for (size_t j = 0; j < keys_.size(); ++j) {
        int r = PyObject_RichCompareBool(keys_[j], key, Py_EQ);
        if (r < 0) throw_error();
        if (r) return Py_ssize_t(j);
    }
    return -1;
}

py::object DictLayout::make(PyObject** values, const Py_ssize_t* places, size_t n, bool containers) const {
    struct Release {  // what was not handed on, also when something throws
        PyObject** values;
        size_t n;
        ~Release() {
            for (size_t i = 0; i < n; ++i) Py_CLEAR(values[i]);
        }
    } release{values, n};
    PyObject* copy = PyDict_Copy(template_.ptr());
    if (!copy) throw_error();
    py::object out = py::reinterpret_steal<py::object>(copy);
    Slots slots;
#ifdef VARNOLT_DICT_LAYOUTS
    if (kind_ == Kind::shared_keys) {
        PyDictObject* mp = as_dict(copy);
        if (mp->ma_values && mp->ma_keys == as_dict(template_.ptr())->ma_keys)
            slots = {reinterpret_cast<char*>(mp->ma_values), sizeof(PyObject*)};
    } else if (kind_ == Kind::cloned_table) {
        slots = combined_slots(copy, keys_);
    }
#endif
    if (!slots.first) {
        for (size_t i = 0; i < n; ++i) {
            int rc = PyDict_SetItem(copy, keys_[size_t(places[i])], values[i]);
            Py_CLEAR(values[i]);
            if (rc < 0) throw_error();
        }
        return out;
    }
    // Stored by place: the collector must see the mapping once it holds a container, as
    // PyDict_SetItem would have arranged. Nothing below can fail: every value is handed on.
    release.n = 0;
    bool tracked = false;
    for (size_t i = 0; i < n; ++i) {
        PyObject** slot = slots.at(places[i]);
        PyObject* old = *slot;
        *slot = values[i];
        values[i] = nullptr;
        if (containers) tracked |= PyType_IS_GC(Py_TYPE(*slot));
        Py_XDECREF(old);
    }
    if (tracked && !PyObject_GC_IsTracked(copy)) PyObject_GC_Track(copy);
    return out;
}

bool SharedKeysReader::read(PyObject* d, PyObject** values) const {
#ifdef VARNOLT_DICT_LAYOUTS
    // The learned dict still holding the learned table keeps that table alive, so a dict
    // with a table at the same address has that very table.
    if (!table_ || !PyDict_CheckExact(d) || as_dict(d)->ma_keys != table_ || !as_dict(d)->ma_values)
        return false;
    PyDictObject* learned = as_dict(learned_.ptr());
    if (learned->ma_keys != table_ || !learned->ma_values) return false;
    PyObject** slots = shared_values(d);
    for (size_t i = 0; i < names_.size(); ++i)
        if (!(values[i] = slots[places_[i]])) return false;  // absent here: read by name
    return true;
#else
    (void)d;
    (void)values;
    return false;
#endif
}

void SharedKeysReader::learn(PyObject* d) {
#ifdef VARNOLT_DICT_LAYOUTS
    // Rows that keep failing to teach a table are read by name from then on.
    if (attempts_ >= 8) return;
    ++attempts_;
    if (!PyDict_CheckExact(d) || !as_dict(d)->ma_values || !shared_layout_checked()) return;
    std::vector<PyObject*> keys = shared_keys(d);
    std::vector<Py_ssize_t> places(names_.size(), -1);
    for (size_t i = 0; i < names_.size(); ++i) {
        // the names' own objects first, then equal texts (the table's keys are exact strs)
        for (size_t j = 0; j < keys.size() && places[i] < 0; ++j)
            if (keys[j] == names_[i]) places[i] = Py_ssize_t(j);
        if (PyUnicode_CheckExact(names_[i]))
            for (size_t j = 0; j < keys.size() && places[i] < 0; ++j)
                if (PyUnicode_CheckExact(keys[j]) && PyUnicode_Compare(keys[j], names_[i]) == 0)
                    places[i] = Py_ssize_t(j);
        if (places[i] < 0) return;
    }
    attempts_ = 0;
    places_ = std::move(places);
    learned_ = py::reinterpret_borrow<py::object>(d);
    table_ = as_dict(d)->ma_keys;
#else
    (void)d;
#endif
}

}  // namespace interop
