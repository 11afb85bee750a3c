// Dict tables on hot paths: many mappings with the same keys in the same order, built
// fast (DictLayout), and many attribute dicts of one class read fast (SharedKeysReader).
//
// Result rows are plain dicts that all share one key list. A DictLayout holds that key list
// once, as a template dict, and makes each mapping as a copy of the template whose values
// are then replaced:
//
//     interop::DictLayout layout(template_dict);  // keys in their final order
//     Py_ssize_t at = layout.place(key);           // once per column
//     py::object row = layout.make(values, places, n);  // once per row
//
// On CPython 3.11, a template of at most 29 string keys is re-made as a key-sharing dict
// (the kind CPython gives instances of a class: one key table for every copy, one array of
// values per copy). Its copies then cost one small array each instead of a whole key
// table, and a value is stored by its place without a hash look-up. A template with more
// keys is a plain dict whose copies clone its key table; values are also stored by place.
// Both layouts are checked against what the dict API reports before they are used (the
// template once, each copy by its table), and anything unexpected takes PyDict_SetItem.
// The mappings made are ordinary dicts in every respect: callers may add, change and
// delete keys.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

namespace interop {

namespace py = pybind11;

class DictLayout {
public:
    DictLayout() = default;
    // `layout`: an exact dict holding the final keys, in order, with their first values
    // (copied: later changes to it do not reach the layout).
    explicit DictLayout(py::object layout) { init(std::move(layout)); }
    void init(py::object layout);

    const std::vector<PyObject*>& keys() const { return keys_; }
    // The place of key among the keys (by identity first, then by equality); -1 if absent.
    Py_ssize_t place(PyObject* key) const;
    // A new mapping: the template's keys and values, with values[i] stored under
    // keys()[places[i]] for i in order (a later value for the same place wins). Every
    // places[i] must be a place of keys() (0 <= places[i] < keys().size()). Steals every
    // values[i] and leaves it null, also when it throws. `containers`: whether a value may
    // be a container the garbage collector tracks; a caller that knows there is none skips
    // the scan for them (the template's own values are never containers).
    py::object make(PyObject** values, const Py_ssize_t* places, size_t n, bool containers = true) const;

private:
    enum class Kind { plain, shared_keys, cloned_table };

    py::object template_;
    std::vector<PyObject*> keys_;  // borrowed from template_
    Kind kind_ = Kind::plain;
};

// Reads the values of a fixed list of names from many attribute dicts.
//
// Instances of one class keep their attributes in key-sharing dicts of one key table, in
// which the place of a name never changes. Once learned from one such dict, the values of
// every dict of that table are read by place, with no hash look-up:
//
//     interop::SharedKeysReader reader(names);
//     if (!reader.read(d, values)) { ...read by name...; reader.learn(d); }
//
// Only on CPython 3.11, with its table layout checked once against the dict API; elsewhere
// read() always declines.
class SharedKeysReader {
public:
    // `names` are borrowed: the caller keeps them alive while the reader is used.
    explicit SharedKeysReader(std::vector<PyObject*> names)
        : names_(std::move(names)), places_(names_.size()) {}

    // values[i] = d[names[i]] (borrowed) for every i, when d is a dict of the learned key
    // table holding every name; false otherwise (values[] then holds nothing to release).
    bool read(PyObject* d, PyObject** values) const;
    // Learns d's key table when d is a key-sharing dict whose table holds every name. After
    // eight dicts in a row that could not teach a table, it stops trying. Keeps d alive: while d keeps that
    // table, it cannot be another table that happens to take the same address.
    void learn(PyObject* d);

private:
    std::vector<PyObject*> names_;
    std::vector<Py_ssize_t> places_;
    py::object learned_;           // the dict the table was learned from
    const void* table_ = nullptr;  // its key table then: compared, never read
    int attempts_ = 0;             // tables that could not be learned, in a row
};

}  // namespace interop
