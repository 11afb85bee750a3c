// varnolt_core.config.loader: layered YAML configuration loader.
//
// ConfigLoader.open() merges "base.yaml" with the environment layer and its secrets
// layer chosen by Ambervale.environment.model, and leaves the merged result in
// "environment.yaml" for inspection (or removes that file). The dump never holds
// credentials in clear: it is masked by interop's one rule (values under credential keys,
// URL passwords, credential query parameters), the rule the engine log lines follow; the
// file is written to a temporary file that is renamed into place, readable by the owner
// only. The merge walks nested mappings in C++: each level takes a depth guard, so deep
// or self-containing layers end in RecursionError.
//
// A failure keeps its type, text and traceback, and says where it happened: the layer file
// being read or merged as `config_file` (its name as given, "dev.yaml"), the keys from the
// root down to the failing value as `config_key` (a tuple), and for a file that is not
// UTF-8 the line of its first bad byte as `config_line`. The settings module turns them into
// the one line that reports the error; for a value it refuses itself it asks `_layers()`
// which layer gave it. This module is the one place that knows the layer files.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>
#include <interop/redact.hpp>

#include <pybind11/pybind11.h>

#include <cerrno>
#include <string>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::kwonly;
using interop::varargs;

namespace {

// This module's namespace: the globals CoreUtil, yaml are read from it at call time so
// that they can be replaced.
interop::ModuleGlobals globals;

py::object join(py::handle directory, const char* name) {
    PyObject* r = PyNumber_TrueDivide(directory.ptr(), py::str(name).ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The kind of a value: the name of its type, as type(value).__name__ gives it.
py::str kind_of(py::handle value) {
    PyObject* name = PyType_GetName(Py_TYPE(value.ptr()));
    if (!name) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

bool same_kind(py::handle a, py::handle b, py::str& ka, py::str& kb) {
    ka = kind_of(a);
    kb = kind_of(b);
    int r = PyObject_RichCompareBool(ka.ptr(), kb.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool kind_is(const py::str& kind, const char* name) {
    return PyUnicode_CompareWithASCIIString(kind.ptr(), name) == 0;
}

[[noreturn]] void raise_value_error(const std::string& text) {
    PyErr_SetString(PyExc_ValueError, text.c_str());
    throw py::error_already_set();
}

// The value error `prefix` followed by `value`'s text, joined as Python texts (a YAML
// text may hold characters without a UTF-8 form: lone surrogates).
[[noreturn]] void raise_value_error(const char* prefix, py::handle value) {
    py::str tail = py::str(value);
    PyObject* text = PyUnicode_Concat(py::str(prefix).ptr(), tail.ptr());
    if (!text) throw py::error_already_set();
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
    throw py::error_already_set();
}

// Notes where a failure happened on the exception itself (see the top of this file); an
// exception that takes no attributes is left as it is. Neither a RecursionError (its key
// path would be as deep as the nesting) nor an interrupt is annotated.
bool locatable(const py::error_already_set& e) {
    return interop::is_ordinary(e) && !e.matches(PyExc_RecursionError) && !e.matches(PyExc_MemoryError);
}

void note_location(const py::error_already_set& e, const char* name, py::handle value) {
    interop::note(e.value(), name, value);
}

bool has_location(const py::error_already_set& e, const char* name) {
    PyObject* value = PyObject_GetAttrString(e.value().ptr(), name);
    if (!value) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(value);
    return true;
}

// The failing value lies under `key`: the key goes in front of the path noted so far.
void note_key(const py::error_already_set& e, py::handle key) {
    if (!locatable(e)) return;
    py::tuple inner;
    PyObject* noted = PyObject_GetAttrString(e.value().ptr(), "config_key");
    if (noted && PyTuple_Check(noted)) {
        inner = py::reinterpret_steal<py::tuple>(noted);
    } else {
        Py_XDECREF(noted);
        PyErr_Clear();
    }
    py::tuple path(PyTuple_GET_SIZE(inner.ptr()) + 1);
    path[0] = key;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(inner.ptr()); ++i) path[i + 1] = inner[i];
    note_location(e, "config_key", path);
}

// The failure happened at `path` (a tuple of keys from the root), unless a deeper path
// was noted already.
void note_path(const py::error_already_set& e, py::handle path) {
    if (!locatable(e) || has_location(e, "config_key")) return;
    note_location(e, "config_key", path);
}

// The failure happened in the layer file `name` (the innermost note wins).
void note_file(const py::error_already_set& e, py::handle name) {
    if (!locatable(e) || has_location(e, "config_file")) return;
    note_location(e, "config_file", name);
}

// (key, value) pairs of a mapping, in its order, as a list (the merge calls back into
// Python while walking it).
py::list items_of(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        PyObject* items = PyDict_Items(mapping.ptr());
        if (!items) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(items);
    }
    return py::list(mapping.attr("items")());
}

// Writes `value` (masked) as "environment.yaml" of `config_dir`: a temporary file in the
// same directory, mode 0600, renamed over the old dump.
void write_dump(py::handle config_dir, py::handle value) {
    // Credentials masked by the rule the log lines follow; shared and recursive
    // containers keep their shape (the YAML gets anchors), too deep nesting is a
    // RecursionError before anything is written.
    py::object data = interop::masked_copy(value);
    py::object os = py::module_::import("os");
    py::object tempfile = py::module_::import("tempfile");
    py::object target = join(config_dir, "environment.yaml");
    py::tuple made =
        tempfile.attr("mkstemp")(py::arg("prefix") = ".environment.", py::arg("suffix") = ".yaml.tmp",
                                 py::arg("dir") = os.attr("fspath")(config_dir));
    py::object fd = made[0];
    py::object tmp_name = made[1];
    std::exception_ptr failure;
    try {
        py::object stream;
        try {
            stream = py::module_::import("io").attr("open")(fd, "w", py::arg("encoding") = "utf-8");
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
        try {
            globals("yaml").attr("safe_dump")(data, stream, py::arg("indent") = 2, py::arg("width") = 80,
                                              py::arg("allow_unicode") = true, py::arg("sort_keys") = false);
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
        os.attr("chmod")(tmp_name, 0600);
        os.attr("replace")(tmp_name, target);
        return;
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        os.attr("unlink")(tmp_name);
    } catch (py::error_already_set&) {
        // The temporary file is gone already; the original failure is what matters.
    }
    std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------
// ConfigLoader
// ---------------------------------------------------------------------------------------

// The merge operations call each other through `cls`, so a subclass can replace any of
// them. While `cls` still holds this module's own operation it is run directly: the same
// behaviour, without a round trip through Python for every nested value.
interop::Original g_merge{"_merge"};
interop::Original g_merge_dicts{"_merge_dicts"};
interop::Original g_merge_list{"_merge_list"};

PyObject* g_name = nullptr;  // "name", the default key field

py::object merge(py::handle cls, py::handle base, py::handle override_, py::handle merge_key);
py::object merge_dicts(py::handle cls, py::handle base, py::handle override_, py::handle key_field);
py::object merge_list(py::handle list1, py::handle list2, py::handle key_field);

py::object call_merge(py::handle cls, py::handle base, py::handle override_, py::handle key) {
    if (g_merge.inherited_by(cls)) return merge(cls, base, override_, key);
    return cls.attr(g_merge.name())(base, override_, key);
}

// The mapping merge with its default key field (none is passed on).
py::object call_merge_dicts(py::handle cls, py::handle base, py::handle override_) {
    if (g_merge_dicts.inherited_by(cls)) return merge_dicts(cls, base, override_, g_name);
    return cls.attr(g_merge_dicts.name())(base, override_);
}

py::object call_merge_list(py::handle cls, py::handle list1, py::handle list2, py::handle key) {
    if (g_merge_list.inherited_by(cls)) return merge_list(list1, list2, key);
    return cls.attr(g_merge_list.name())(list1, list2, key);
}

py::object merge_dicts(py::handle cls, py::handle base, py::handle override_, py::handle key_field) {
    interop::DepthGuard guard(" while merging configuration mappings");
    py::object copy;
    if (PyDict_CheckExact(base.ptr())) {
        copy = py::reinterpret_steal<py::object>(PyDict_Copy(base.ptr()));
        if (!copy) throw py::error_already_set();
    } else {
        copy = py::dict();
        if (PyDict_Merge(copy.ptr(), base.ptr(), 1) < 0) throw py::error_already_set();
    }
    auto one = [&](py::handle key, py::handle value) {
        PyObject* held = PyDict_GetItemWithError(copy.ptr(), key.ptr());
        if (held) {
            py::object current = py::reinterpret_borrow<py::object>(held);
            py::object merged;
            try {
                merged = call_merge(cls, current, value, key_field);
            } catch (py::error_already_set& e) {
                note_key(e, key);
                throw;
            }
            if (PyDict_SetItem(copy.ptr(), key.ptr(), merged.ptr()) < 0) throw py::error_already_set();
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_SetItem(copy.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
    };
    if (PyDict_CheckExact(override_.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(override_.ptr(), &pos, &k, &v)) {
            py::object key = py::reinterpret_borrow<py::object>(k);
            py::object value = py::reinterpret_borrow<py::object>(v);
            one(key, value);
        }
    } else {
        for (py::handle item : items_of(override_)) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            one(pair[0], pair[1]);
        }
    }
    return copy;
}

py::object list_copy(py::handle items) {
    PyObject* r = PySequence_List(items.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The keyed merge of two lists; with one side empty, a copy of the other. `strict`: every
// item must be a mapping holding the key field, and an item that is not declines the merge
// (an empty object; nothing was changed); otherwise such items are left out. (With an empty
// side, joining the lists gives the same copy, so nothing there needs checking.)
py::object merge_keyed(py::handle list1, py::handle list2, py::handle key_field, bool strict) {
    if (!interop::truthy(list1)) return list_copy(list2);
    if (!interop::truthy(list2)) return list_copy(list1);
    // Insertion-ordered: one mapping per key value, in order of first appearance.
    py::dict table;
    bool declined = false;
    auto one = [&](py::handle item) {
        if (!PyDict_Check(item.ptr())) {
            declined = strict;
            return;
        }
        py::object key_value;
        if (PyDict_CheckExact(item.ptr())) {  // the usual case: one look-up, no generic protocol
            PyObject* v = PyDict_GetItemWithError(item.ptr(), key_field.ptr());
            if (!v) {
                if (PyErr_Occurred()) throw py::error_already_set();
                declined = strict;
                return;
            }
            key_value = py::reinterpret_borrow<py::object>(v);
        } else {
            if (!interop::contains(item, key_field)) {
                declined = strict;
                return;
            }
            key_value = item[key_field];
        }
        PyObject* entry = PyDict_GetItemWithError(table.ptr(), key_value.ptr());
        if (!entry && PyErr_Occurred()) throw py::error_already_set();
        if (!entry && PyDict_CheckExact(item.ptr())) {
            PyObject* first = PyDict_Copy(item.ptr());  // the same as updating an empty dict
            if (!first) throw py::error_already_set();
            int rc = PyDict_SetItem(table.ptr(), key_value.ptr(), first);
            Py_DECREF(first);
            if (rc < 0) throw py::error_already_set();
            return;
        }
        py::object target;
        if (entry) {
            target = py::reinterpret_borrow<py::object>(entry);
        } else {
            target = py::dict();
            if (PyDict_SetItem(table.ptr(), key_value.ptr(), target.ptr()) < 0) throw py::error_already_set();
        }
        if (PyDict_Update(target.ptr(), item.ptr()) < 0) throw py::error_already_set();
    };
    for (py::handle items : {list1, list2}) {
        if (PyList_CheckExact(items.ptr())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()) && !declined; ++i)
                one(PyList_GET_ITEM(items.ptr(), i));
        } else {
            for (py::handle item : items) {
                one(item);
                if (declined) break;
            }
        }
        if (declined) return {};
    }
    PyObject* values = PyDict_Values(table.ptr());
    if (!values) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(values);
}

py::object merge_list(py::handle list1, py::handle list2, py::handle key_field) {
    return merge_keyed(list1, list2, key_field, false);
}

enum class KindClass { dict, list, replace, unsupported };

KindClass classify_builtin(PyTypeObject* t) {
    if (t == &PyDict_Type) return KindClass::dict;
    if (t == &PyList_Type) return KindClass::list;
    if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyBool_Type) return KindClass::replace;
    return KindClass::unsupported;
}

KindClass classify_name(const py::str& kind) {
    if (kind_is(kind, "dict")) return KindClass::dict;
    if (kind_is(kind, "list")) return KindClass::list;
    if (kind_is(kind, "str") || kind_is(kind, "int") || kind_is(kind, "bool")) return KindClass::replace;
    return KindClass::unsupported;
}

py::object merge(py::handle cls, py::handle base, py::handle override_, py::handle merge_key) {
    interop::DepthGuard guard(" while merging configuration values");
    PyTypeObject* tb = Py_TYPE(base.ptr());
    PyTypeObject* to = Py_TYPE(override_.ptr());
    KindClass kind = classify_builtin(tb);
    if (tb != to || kind == KindClass::unsupported) {
        // Kinds are type names: compare them by name (a subclass may share one).
        py::str base_kind, override_kind;
        if (!same_kind(base, override_, base_kind, override_kind)) {
            return py::reinterpret_borrow<py::object>(override_);
        }
        kind = classify_name(base_kind);
        if (kind == KindClass::unsupported) {
            std::string b = base_kind, o = override_kind;
            raise_value_error("暂不支持yaml的 " + b + "、" + o + " 合并");
        }
    }
    switch (kind) {
        case KindClass::dict:
            // The key field is not passed on: lists inside mappings always merge by "name".
            return call_merge_dicts(cls, base, override_);
        case KindClass::list: {
            bool keyed = PyUnicode_GET_LENGTH(merge_key.ptr()) > 0;
            if (keyed && g_merge_list.inherited_by(cls) && PyList_CheckExact(base.ptr()) &&
                PyList_CheckExact(override_.ptr())) {
                // The check that every item holds the key and the keyed merge in one pass.
                if (py::object merged = merge_keyed(base, override_, merge_key, true)) return merged;
                keyed = false;
            }
            for (py::handle items : {base, override_}) {
                if (!keyed) break;
                for (py::handle item : items) {
                    int has = PyDict_CheckExact(item.ptr()) ? PyDict_Contains(item.ptr(), merge_key.ptr())
                              : PyDict_Check(item.ptr())    ? (int)interop::contains(item, merge_key)
                                                            : 0;
                    if (has < 0) throw py::error_already_set();
                    if (!has) {
                        keyed = false;
                        break;
                    }
                }
            }
            if (keyed) return call_merge_list(cls, base, override_, merge_key);
            py::list joined;
            for (py::handle item : base) joined.append(item);
            for (py::handle item : override_) joined.append(item);
            return joined;
        }
        default: return py::reinterpret_borrow<py::object>(override_);
    }
}

// config["Ambervale"]["environment"][name], a failure located in "base.yaml" at the keys
// read so far.
py::object read_switch(py::handle config, const char* name) {
    const char* keys[3] = {"Ambervale", "environment", name};
    py::object value = py::reinterpret_borrow<py::object>(config);
    py::list path;
    for (const char* key : keys) {
        path.append(py::str(key));
        try {
            value = value[py::str(key)];
        } catch (py::error_already_set& e) {
            note_path(e, py::tuple(path));
            note_file(e, py::str("base.yaml"));
            throw;
        }
    }
    return value;
}

// The model "base.yaml" names (its configuration read already).
py::object model_of(py::handle config) { return config[py::str("Ambervale")][py::str("environment")][py::str("model")]; }

// The layers merged over "base.yaml" for the model it names: the environment layer and its
// secrets layer. False (and no names) for a model other than "dev" and "prod".
bool model_layers(py::handle model, const char* (&layers)[2]) {
    if (interop::equals(model, "dev")) {
        layers[0] = "dev.yaml";
        layers[1] = "secrets/dev.yaml";
        return true;
    }
    if (interop::equals(model, "prod")) {
        layers[0] = "prod.yaml";
        layers[1] = "secrets/prod.yaml";
        return true;
    }
    return false;
}

// open(cls)
py::object open_impl(Args& a) {
    py::object cls = a[0];
    py::object config = cls.attr("_merge_files")(py::dict(), "base.yaml", py::arg("key_field") = "name");
    const char* layers[2] = {nullptr, nullptr};
    py::object show_merge_yaml;
    try {
        if (!PyDict_Check(config.ptr())) {
            raise_value_error("base.yaml返回的必须是字典，但得到的是 ", py::type::handle_of(config));
        }
        py::object model = read_switch(config, "model");
        show_merge_yaml = read_switch(config, "show_merge_yaml");
        if (!model_layers(model, layers)) {
            try {
                raise_value_error("未知的 environment 的model 配置项: ", model);
            } catch (py::error_already_set& e) {
                note_path(e, py::make_tuple("Ambervale", "environment", "model"));
                throw;
            }
        }
    } catch (py::error_already_set& e) {
        note_file(e, py::str("base.yaml"));
        throw;
    }
    py::object merged = cls.attr("_merge_files")(config, layers[0], layers[1], py::arg("key_field") = "name",
                                                 py::arg("show_env_yaml") = show_merge_yaml);
    // The model chose the layers, so only "base.yaml" sets it: a layer that says another
    // model would run the settings of one model with the layers of the other.
    py::object final_model;
    try {
        final_model = read_switch(merged, "model");
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        PyErr_Clear();
    }
    if (final_model && !final_model.equal(model_of(config))) {
        try {
            raise_value_error(("may be set in base.yaml only, where it chooses the layers (base.yaml says " +
                               std::string(py::str(py::repr(model_of(config)))) + ")")
                                  .c_str());
        } catch (py::error_already_set& e) {
            note_path(e, py::make_tuple("Ambervale", "environment", "model"));
            throw;
        }
    }
    return merged;
}

// A missing layer file is the configuration error a new user meets first (a process started
// outside the project, a configuration directory not set up): the error names the file and
// the two settings that point elsewhere. It stays a FileNotFoundError (errno and filename
// kept), raised from the original one.
py::object open_layer(py::handle path) {
    try {
        return py::module_::import("io").attr("open")(path, "r", py::arg("encoding") = "utf-8");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        py::object original = interop::exception_of(e);
        py::object error = py::reinterpret_borrow<py::object>(PyExc_FileNotFoundError)(
            ENOENT,
            "配置文件不存在: 配置目录由环境变量 VARNOLT_CONFIG_DIR 指定, 未设置时为项目根目录 "
            "(环境变量 VARNOLT_ROOT, 未设置时为当前目录) 下的 config",
            py::str(path));
        interop::raise_from(error, original);
    }
}

// A layer that is not UTF-8: the line of its first bad byte, noted as `config_line` (the
// decoder's own position counts from the chunk of the file it was given).
void note_decoding_line(const py::error_already_set& e, py::handle path) {
    if (!e.matches(PyExc_UnicodeDecodeError)) return;
    try {
        py::object raw = path.attr("read_bytes")();
        try {
            raw.attr("decode")("utf-8");
        } catch (py::error_already_set& again) {
            if (!again.matches(PyExc_UnicodeDecodeError)) throw;
            py::object start = interop::attr(interop::exception_of(again), "start");
            py::object breaks = raw.attr("count")(py::bytes("\n"), 0, start);
            note_location(e, "config_line", breaks + py::int_(1));
        }
    } catch (py::error_already_set& failure) {
        // the file changed or went away since: the decoding error is reported without its line
        if (!interop::is_ordinary(failure)) throw;
    }
}

// Reads the layer file `name` of `config_dir` and hands its content to `use` while the file
// is open (an empty mapping for content that is false: an empty file, only comments, null).
// A failure notes the file.
template <class Use>
void read_layer(py::handle config_dir, py::handle name, Use&& use) {
    py::object path = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(config_dir.ptr(), name.ptr()));
    if (!path) throw py::error_already_set();
    try {
        py::object stream = open_layer(path);
        try {
            py::object layer;
            try {
                layer = globals("yaml").attr("safe_load")(stream);
            } catch (py::error_already_set& e) {
                note_decoding_line(e, path);
                throw;
            }
            if (!interop::truthy(layer)) layer = py::dict();
            use(layer);
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
    } catch (py::error_already_set& e) {
        note_file(e, name);
        throw;
    }
}

// _merge_files(cls, source, *files, key_field, show_env_yaml=True)
py::object merge_files_impl(Args& a) {
    py::object cls = a[0];
    py::object config_dir = globals("CoreUtil").attr("get_config_path")();
    py::object result = a[1];
    py::tuple files = py::reinterpret_borrow<py::tuple>(a[2]);
    py::object key_field = a[3];
    for (py::handle name : files) {
        read_layer(config_dir, name, [&](py::handle layer) {
            try {
                result = call_merge(cls, result, layer, key_field);
            } catch (py::error_already_set& e) {
                // a failure of the layer as a whole (the path of a nested one is noted)
                note_path(e, py::tuple());
                throw;
            }
        });
    }
    try {
        if (interop::truthy(a[4])) {
            write_dump(config_dir, result);
        } else {
            globals("CoreUtil").attr("remove_path")(join(config_dir, "environment.yaml"));
        }
    } catch (py::error_already_set& e) {
        // the dump is the doing of the switch that only "base.yaml" sets: a failure to write
        // or remove it names the switch and that file
        note_path(e, py::make_tuple("Ambervale", "environment", "show_merge_yaml"));
        note_file(e, py::str("base.yaml"));
        throw;
    }
    return result;
}

// _layers(cls): the layer files `open` merges, in its order, each as (name, content), read as
// `open` reads them but neither merged nor dumped: what the settings module consults to say
// which file gives a value it refuses. "base.yaml", then the two layers of the model it
// names (none for another model, or a base that is not a mapping or names none). The list
// ends before the first file that cannot be read (or parsed): `open` got no further either.
py::object layers_impl(Args&) {
    py::object config_dir = globals("CoreUtil").attr("get_config_path")();
    py::list layers;
    auto add = [&](const char* name) {
        py::str text(name);
        try {
            read_layer(config_dir, text, [&](py::handle layer) { layers.append(py::make_tuple(text, layer)); });
        } catch (py::error_already_set& e) {
            if (!interop::is_ordinary(e)) throw;
            return false;
        }
        return true;
    };
    if (!add("base.yaml")) return layers;
    py::object model = py::reinterpret_borrow<py::tuple>(layers[0])[1];
    for (const char* key : {"Ambervale", "environment", "model"}) {
        if (!PyDict_Check(model.ptr())) return layers;
        PyObject* value = PyDict_GetItemWithError(model.ptr(), py::str(key).ptr());
        if (!value) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return layers;
        }
        model = py::reinterpret_borrow<py::object>(value);
    }
    const char* names[2] = {nullptr, nullptr};
    if (model_layers(model, names) && add(names[0])) add(names[1]);
    return layers;
}

// _merge_dicts(cls, base, override, key_field="name")
py::object merge_dicts_impl(Args& a) { return merge_dicts(a[0], a[1], a[2], a[3]); }

// _merge_list(cls, list1, list2, key_field)
py::object merge_list_impl(Args& a) { return merge_list(a[1], a[2], a[3]); }

// _merge(cls, base, override, merge_key)
py::object merge_impl(Args& a) { return merge(a[0], a[1], a[2], a[3]); }

const char* kConfigLoaderDoc =
    "Layered YAML configuration loader.\n"
    "\n"
    "Load order:\n"
    "1. \"base.yaml\" is loaded as the base.\n"
    "2. By the value of Ambervale.environment.model (such as dev or prod) the environment\n"
    "   file (such as \"dev.yaml\") and the secrets file (such as \"secrets/dev.yaml\") are loaded.\n"
    "3. Everything is merged; the final result is optionally written to \"environment.yaml\".\n"
    "\n"
    "Merge strategy:\n"
    "1. Mappings merge recursively.\n"
    "2. Lists whose items are mappings holding the key field (default \"name\") merge by that\n"
    "   key; other lists are concatenated.\n"
    "3. The basic scalars str, int and bool are replaced.\n";

}  // namespace

VARNOLT_MODULE(loader, m) {
    interop::PackageImports uses({
        "varnolt_core.utils.core_utils",
    });
    globals.bind(m);
    g_name = interop::intern("name");

    m.attr("defaultdict") = py::module_::import("collections").attr("defaultdict");
    m.attr("yaml") = py::module_::import("yaml");
    m.attr("CoreUtil") = uses("varnolt_core.utils.core_utils").attr("CoreUtil");

    interop::ClassBuilder c(m, "ConfigLoader", kConfigLoaderDoc);
    c.classmethod("open", {arg("cls")}, open_impl,
                  "Loads the configuration layers and returns the merged configuration.");
    c.classmethod("_merge_files",
                  {arg("cls"), arg("source"), varargs("files"), kwonly("key_field").str(),
                   kwonly("show_env_yaml").def(py::bool_(true))},
                  merge_files_impl,
                  "Merges the given files of the configuration directory onto source, in order.");
    c.classmethod("_merge_dicts",
                  {arg("cls"), arg("base"), arg("override"), arg("key_field").str().def(py::str("name"))},
                  merge_dicts_impl, "Merges two mappings into a new mapping.");
    c.classmethod("_merge_list", {arg("cls"), arg("list1"), arg("list2"), arg("key_field")}, merge_list_impl,
                  "Merges two lists of mappings by key_field into a new list.");
    c.classmethod("_merge", {arg("cls"), arg("base"), arg("override"), arg("merge_key").str()}, merge_impl,
                  "Merges two configuration values.");
    c.classmethod("_layers", {arg("cls")}, layers_impl,
                  "The layer files open() merges, in order, each as (name, content), unmerged.");
    py::object loader_class = c.build();
    g_merge.remember(loader_class);
    g_merge_dicts.remember(loader_class);
    g_merge_list.remember(loader_class);
}
