// varnolt_core._testing.bench_floor: the least work a native loop does to build the same
// mappings as the shaper, for the benchmarks. Values are copied as they are (no conversion),
// keys come from a key table laid out once and copied per row. Built only with
// VARNOLT_TEST_MODULES.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

#include <Python.h>

#include <vector>

namespace py = pybind11;

namespace {

[[noreturn]] void fail() { throw py::error_already_set(); }

// A failed dict lookup: its error, or a KeyError when the key is simply absent.
[[noreturn]] void missing(py::handle key) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    fail();
}

py::object own(PyObject* o) {
    if (!o) fail();
    return py::reinterpret_steal<py::object>(o);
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
PyObject* mapping_of(PyObject* row, const std::vector<PyObject*>& names, const std::vector<PyObject*>& keys,
                     PyObject* layout) {
    PyObject* out = PyDict_Copy(layout);
    if (!out) return nullptr;
    if (PyTuple_Check(row)) {
        if (PyTuple_GET_SIZE(row) < static_cast<Py_ssize_t>(keys.size())) {
            PyErr_SetString(PyExc_IndexError, "row tuple shorter than the keys");
            goto error;
        }
        for (size_t i = 0; i < keys.size(); ++i)
            if (PyDict_SetItem(out, keys[i], PyTuple_GET_ITEM(row, i)) < 0) goto error;
        return out;
    }
    {
        PyObject* d = PyObject_GenericGetDict(row, nullptr);
        if (!d) goto error;
        for (size_t i = 0; i < keys.size(); ++i) {
            PyObject* v = PyDict_GetItemWithError(d, names[i]);
            if (!v || PyDict_SetItem(out, keys[i], v) < 0) {
                if (!v && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, names[i]);
                Py_DECREF(d);
                goto error;
            }
        }
        Py_DECREF(d);
        return out;
    }
error:
    Py_DECREF(out);
    return nullptr;
}

// build_list(rows, names, keys) -> list of mappings
py::object build_list(py::handle rows, py::handle names_in, py::handle keys_in) {
    py::object names_kept, keys_kept;
    std::vector<PyObject*> names = items_of(names_in, names_kept), keys = items_of(keys_in, keys_kept);
    check_names(names, keys);
    py::object layout = layout_of(keys, nullptr);
    py::object seq = own(PySequence_Fast(rows.ptr(), "rows"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    py::object out = own(PyList_New(n));
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* m = mapping_of(PySequence_Fast_GET_ITEM(seq.ptr(), r), names, keys, layout.ptr());
        if (!m) fail();
        PyList_SET_ITEM(out.ptr(), r, m);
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
    py::object layout = layout_of(keys, tag.ptr());
    py::object seq = own(PySequence_Fast(rows.ptr(), "rows"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    py::object nodes = own(PyList_New(n));
    std::vector<py::object> pids(n);  // held: hashing an id may run code that changes a row
    py::object by_id = own(PyDict_New());
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PySequence_Fast_GET_ITEM(seq.ptr(), r);
        PyObject* node = mapping_of(row, names, keys, layout.ptr());
        if (!node) fail();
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
