// varnolt_core._testing.bench_floor: the least work a native loop does to build the same
// mappings as the shaper, for the benchmarks. Values are copied as they are (no conversion);
// the mappings are made as the shaper makes them, by interop::DictLayout from one template
// laid out once. Built only with VARNOLT_TEST_MODULES.
#include <interop/dict_layout.hpp>
#include <interop/interop.hpp>
#include <interop/module_init.hpp>
#include <interop/row_source.hpp>

#include <Python.h>

#include <vector>

namespace py = pybind11;

namespace {

[[noreturn]] inline void fail() { interop::throw_error(); }
constexpr auto& own = interop::steal;

// A failed dict lookup: its error, or a KeyError when the key is simply absent.
[[noreturn]] void missing(py::handle key) {
    if (!PyErr_Occurred()) interop::raise_key_error(key);
    fail();
}

// A dict holding `keys` (and "tag" first when tag is given), every value None.
py::object layout_of(const std::vector<PyObject*>& keys, PyObject* tag) {
    py::object layout = own(PyDict_New());
    if (tag && PyDict_SetItemString(layout.ptr(), "tag", tag) < 0) fail();
    for (PyObject* k : keys)
        if (PyDict_SetItem(layout.ptr(), k, Py_None) < 0) fail();
    return layout;
}

// The items of `seq`, borrowed from `keep`: a tuple made of them that the caller holds, so
// an iterator's fresh items stay alive while the pointers are used.
std::vector<PyObject*> items_of(py::handle seq, py::object& keep) {
    keep = own(PySequence_Tuple(seq.ptr()));
    std::vector<PyObject*> out;
    for (py::handle h : keep) out.push_back(h.ptr());
    return out;
}

// One name per key: mapping_of reads names[i] for every key.
void check_names(const std::vector<PyObject*>& names, const std::vector<PyObject*>& keys) {
    if (names.size() < keys.size()) {
        PyErr_SetString(PyExc_ValueError, "fewer names than keys");
        fail();
    }
}

// One mapping per row: keys[i] -> row.__dict__[names[i]] (ORM rows) or row[i] (tuples).
// Attribute dicts are read as the shaper reads them: by place when they share the key table
// the reader learned, else by name.
py::object mapping_of(PyObject* row, interop::SharedKeysReader& reader, const std::vector<PyObject*>& names,
                      const interop::DictLayout& layout, const std::vector<Py_ssize_t>& places,
                      std::vector<PyObject*>& values) {
    const size_t n = places.size();
    if (PyTuple_Check(row)) {
        if (PyTuple_GET_SIZE(row) < static_cast<Py_ssize_t>(n)) {
            PyErr_SetString(PyExc_IndexError, "row tuple shorter than the keys");
            fail();
        }
        for (size_t i = 0; i < n; ++i) {
            values[i] = PyTuple_GET_ITEM(row, i);
            Py_INCREF(values[i]);
        }
        return layout.make(values.data(), places.data(), n);
    }
    py::object d = own(PyObject_GenericGetDict(row, nullptr));
    if (reader.read(d.ptr(), values.data())) {
        for (size_t i = 0; i < n; ++i) Py_INCREF(values[i]);
        return layout.make(values.data(), places.data(), n);
    }
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), names[i]);
        if (!v) {
            for (size_t k = 0; k < i; ++k) Py_CLEAR(values[k]);
            missing(names[i]);
        }
        values[i] = v;
        Py_INCREF(v);
    }
    reader.learn(d.ptr());
    return layout.make(values.data(), places.data(), n);
}

// The next of the n rows the loop measured. Code run meanwhile (an id's __hash__) may have
// shortened the list: that is an error, never a read past its end.
py::object next_row(interop::RowSource& source) {
    PyObject* row = source.next();
    if (!row) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "rows changed during the loop");
        fail();
    }
    return own(row);
}

// The places of keys in the layout, in order.
std::vector<Py_ssize_t> places_of(const interop::DictLayout& layout, const std::vector<PyObject*>& keys) {
    std::vector<Py_ssize_t> out;
    for (PyObject* k : keys) out.push_back(layout.place(k));
    return out;
}

// build_list(rows, names, keys) -> list of mappings
py::object build_list(py::handle rows, py::handle names_in, py::handle keys_in) {
    py::object names_kept, keys_kept;
    std::vector<PyObject*> names = items_of(names_in, names_kept), keys = items_of(keys_in, keys_kept);
    check_names(names, keys);
    interop::DictLayout layout(layout_of(keys, nullptr));
    std::vector<Py_ssize_t> places = places_of(layout, keys);
    std::vector<PyObject*> values(keys.size(), nullptr);
    interop::SharedKeysReader reader(std::vector<PyObject*>(names.begin(), names.begin() + keys.size()));
    py::object seq = own(PySequence_Fast(rows.ptr(), "rows"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    py::object out = own(PyList_New(n));
    interop::RowSource source(seq);  // read ahead as the shaper reads
    for (Py_ssize_t r = 0; r < n; ++r) {
        py::object row = next_row(source);
        source.prefetch(Py_ssize_t(keys.size()));
        py::object m = mapping_of(row.ptr(), reader, names, layout, places, values);
        PyList_SET_ITEM(out.ptr(), r, m.release().ptr());
    }
    return out;
}

// build_tree(rows, names, keys, tag, id_name, pid_name) -> roots: one node per row ("tag"
// first, then keys[i] -> row.__dict__[names[i]]), hung under the node whose id equals its
// parent id, in two passes with one id map.
py::object build_tree(py::handle rows, py::handle names_in, py::handle keys_in, py::handle tag, py::handle id_name,
                      py::handle pid_name) {
    py::object names_kept, keys_kept;
    std::vector<PyObject*> names = items_of(names_in, names_kept), keys = items_of(keys_in, keys_kept);
    check_names(names, keys);
    interop::DictLayout layout(layout_of(keys, tag.ptr()));
    std::vector<Py_ssize_t> places = places_of(layout, keys);
    std::vector<PyObject*> values(keys.size(), nullptr);
    interop::SharedKeysReader reader(std::vector<PyObject*>(names.begin(), names.begin() + keys.size()));
    py::object seq = own(PySequence_Fast(rows.ptr(), "rows"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    py::object nodes = own(PyList_New(n));
    std::vector<py::object> pids(n);  // held: hashing an id may run code that changes a row
    py::object by_id = own(PyDict_New());
    interop::RowSource source(seq);  // read ahead as the shaper reads
    for (Py_ssize_t r = 0; r < n; ++r) {
        py::object row_held = next_row(source);
        source.prefetch(Py_ssize_t(keys.size()));
        PyObject* row = row_held.ptr();
        PyObject* node = mapping_of(row, reader, names, layout, places, values).release().ptr();
        PyList_SET_ITEM(nodes.ptr(), r, node);
        py::object d = own(PyObject_GenericGetDict(row, nullptr));
        PyObject* found = PyDict_GetItemWithError(d.ptr(), id_name.ptr());
        if (!found) missing(id_name);
        py::object id = py::reinterpret_borrow<py::object>(found);  // the next lookup may run code
        PyObject* pid = PyDict_GetItemWithError(d.ptr(), pid_name.ptr());
        if (!pid) missing(pid_name);
        pids[r] = py::reinterpret_borrow<py::object>(pid);
        if (PyDict_SetItem(by_id.ptr(), id.ptr(), node) < 0) fail();
    }
    py::object roots = own(PyList_New(0));
    py::object children_name = own(PyUnicode_InternFromString("children"));
    PyObject* children = children_name.ptr();
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* node = PyList_GET_ITEM(nodes.ptr(), r);
        PyObject* parent = pids[r].is_none() ? nullptr : PyDict_GetItemWithError(by_id.ptr(), pids[r].ptr());
        if (!parent) {
            if (PyErr_Occurred() || PyList_Append(roots.ptr(), node) < 0) fail();
            continue;
        }
        PyObject* kids = PyDict_GetItemWithError(parent, children);
        if (!kids) {
            py::object list = own(PyList_New(0));
            if (PyDict_SetItem(parent, children, list.ptr()) < 0) fail();
            kids = list.ptr();
        }
        if (PyList_Append(kids, node) < 0) fail();
    }
    return roots;
}

}  // namespace

VARNOLT_MODULE(bench_floor, m) {
    interop::init();
    m.def("build_list", &build_list, "One mapping per row, values copied as they are.");
    m.def("build_tree", &build_tree, "Nodes with values copied as they are, hung by id and parent id.");
}
