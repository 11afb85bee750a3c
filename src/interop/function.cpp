// The Python type of function-like native callables (see function.hpp).
#include <interop/detail/coro_internal.hpp>
#include <interop/detail/function_data.hpp>
#include <interop/errors.hpp>
#include <interop/module.hpp>

#include <structmember.h>

#include <memory>
#include <string>
#include <utility>

namespace interop {

using detail::FunctionData;
using detail::ImplKind;

namespace {

// The object layout behind every native function. The vectorcall pointer, dict and weakrefs slots
// sit at fixed offsets that function_members publishes. Every PyObject field is a strong reference
// or null. They are all null until new_function fills them, and function_dealloc releases them.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Owned by this object and deleted in function_dealloc. It holds the declaration, the
    // implementation pointer and what analyse_params derives for bind.
    FunctionData* data;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* globals;
    // Null means "not built yet": the getter builds and caches it. Deleting the attribute through
    // the setter stores null again, so the next read rebuilds it from the declaration.
    PyObject* signature;  // built on first use
};

// Every call lands here, whether through tp_call or vectorcall. The arguments are bound first, so
// a TypeError from binding is raised before any implementation runs or any coroutine object
// exists. A sync implementation's result is returned as is. A coroutine or async generator
// implementation's result is turned into a Python object carrying this function's __name__ and
// __qualname__. Any C++ exception becomes the current Python error and null is returned.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionData& d = *fo->data;
    try {
        Args bound = detail::bind(d, args, nargsf, kwnames);
        switch (d.kind) {
            // A sync implementation may return a null object with an error already set.
            // release().ptr() then yields null, which CPython reads as that error.
            case ImplKind::sync: return d.sync(bound).release().ptr();
            case ImplKind::coro:
                return d.coro(std::move(bound)).to_python(fo->name, fo->qualname).release().ptr();
            case ImplKind::agen:
                return d.agen(std::move(bound)).to_python(fo->name, fo->qualname).release().ptr();
        }
    } catch (py::error_already_set& e) {
        e.restore();  // the common case, without a second throw
    } catch (...) {
        // Anything else goes through pybind11's exception translators to set a Python error.
        detail::set_python_error_from_current();
    }
    return nullptr;
}

// Reading the function from a class (no instance, or None) gives the function itself. Reading it
// from an instance gives a bound method, as a Python function does.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fo->qualname, self);
}

// Builds an inspect.Signature from the declared params. Each Kind maps to the Parameter kind of
// the same meaning, and a missing default or annotation becomes Parameter.empty. Returns a new
// reference, or null with a Python error set when inspect raises (for example on a parameter order
// it rejects).
PyObject* build_signature(FunctionObject* fo) {
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const Param& p : fo->data->spec.params) {
            const char* kind = p.kind == Kind::keyword_only     ? "KEYWORD_ONLY"
                               : p.kind == Kind::var_positional ? "VAR_POSITIONAL"
                               : p.kind == Kind::var_keyword    ? "VAR_KEYWORD"
                                                                : "POSITIONAL_OR_KEYWORD";
            py::dict kw;
            kw["default"] = p.default_value ? p.default_value : empty;
            kw["annotation"] = p.annotation ? p.annotation : empty;
            params.append(Parameter(p.name, Parameter.attr(kind), **kw));
        }
        py::object ret = fo->data->spec.return_annotation ? fo->data->spec.return_annotation
                                                          : inspect.attr("Signature").attr("empty");
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
    } catch (...) {
        detail::set_python_error_from_current();
        return nullptr;
    }
}

// Built once on first access and cached in fo->signature. A failed build leaves the field null, so
// the next access tries again.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    if (!fo->signature) {
        fo->signature = build_signature(fo);
        if (!fo->signature) return nullptr;
    }
    return Py_NewRef(fo->signature);
}
// A null value (attribute deletion) clears the cache, so the next read rebuilds the signature from
// the declaration.
int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(fo->signature, Py_XNewRef(value));
    return 0;
}

// A getter and setter pair per plain field. A null field reads as None. The setter stores any
// value, or null on deletion, releasing the previous one.
#define FO_FIELD_GETSET(field)                                                         \
    PyObject* function_get_##field(PyObject* self, void*) {                            \
        PyObject* v = reinterpret_cast<FunctionObject*>(self)->field;                  \
        return Py_NewRef(v ? v : Py_None);                                             \
    }                                                                                  \
    int function_set_##field(PyObject* self, PyObject* value, void*) {                 \
        Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->field, Py_XNewRef(value)); \
        return 0;                                                                      \
    }
FO_FIELD_GETSET(name)
FO_FIELD_GETSET(qualname)
FO_FIELD_GETSET(module)
FO_FIELD_GETSET(doc)
FO_FIELD_GETSET(defaults)
FO_FIELD_GETSET(kwdefaults)
FO_FIELD_GETSET(annotations)
#undef FO_FIELD_GETSET

PyObject* function_get_code(PyObject* self, void*) {
    // __code__ and __globals__ have no setter, so they keep what new_function stored.
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->code);
}
PyObject* function_get_globals(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->globals);
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// PyType_FromSpec reads these three special member names to set the type's vectorcall,
// instance-dict and weak-reference offsets. That is what makes the vectorcall field and the dict
// and weakrefs slots live.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Visits the heap type and the fields that can hold arbitrary or container objects, so the
// collector can find cycles through them.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fo->dict);
    Py_VISIT(fo->defaults);
    Py_VISIT(fo->kwdefaults);
    Py_VISIT(fo->annotations);
    Py_VISIT(fo->signature);
    // The module namespace: class -> method -> __globals__ -> class is a cycle.
    Py_VISIT(fo->globals);
    return 0;
}
// Breaks cycles by dropping only the dict and the cached signature. The remaining fields are
// released in function_dealloc.
int function_clear(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fo->dict);
    Py_CLEAR(fo->signature);
    return 0;
}
// Untracks first so a collection triggered during teardown never traverses a half-freed object.
// Weak references are cleared before any field is released. The type is released after tp_free,
// because each instance of a heap type holds a reference to it.
void function_dealloc(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (fo->weakrefs) PyObject_ClearWeakRefs(self);
    for (PyObject** p : {&fo->dict, &fo->name, &fo->qualname, &fo->module, &fo->doc, &fo->code, &fo->defaults,
                         &fo->kwdefaults, &fo->annotations, &fo->globals, &fo->signature})
        Py_CLEAR(*p);
    delete fo->data;  // parameter defaults are py::objects: released with the GIL held
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// tp_call is PyVectorcall_Call, so a call through tp_call also goes through the vectorcall pointer
// stored in each instance.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};
// METHOD_DESCRIPTOR lets CPython call obj.method(...) without building a bound method.
// DISALLOW_INSTANTIATION means instances only come from new_function.
PyType_Spec function_spec = {"varnolt_core.function", sizeof(FunctionObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                 Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                             function_slots};
// __defaults__, __kwdefaults__ and __annotations__ from the declaration.
void set_defaults_and_annotations(FunctionObject* fo) {
    // Mirrors a Python function's attributes. For (a, b=1, *, c=2) with b and c annotated,
    // __defaults__ is (1,), __kwdefaults__ is {'c': 2}, and __annotations__ holds b and c plus
    // 'return' when a return annotation is given. Empty defaults read as None.
    const FunctionSpec& s = fo->data->spec;
    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const Param& p : s.params) {
        if (p.kind == Kind::positional_or_keyword && p.default_value) defaults.append(p.default_value);
        if (p.kind == Kind::keyword_only && p.default_value) kwdefaults[p.name.c_str()] = p.default_value;
        if (p.annotation) annotations[p.name.c_str()] = p.annotation;
    }
    if (s.return_annotation) annotations["return"] = s.return_annotation;
    // PySequence_Tuple can fail and return null, which the next line turns into a C++ throw.
    fo->defaults = defaults.empty() ? Py_NewRef(Py_None) : PySequence_Tuple(defaults.ptr());
    if (!fo->defaults) throw py::error_already_set();
    fo->kwdefaults = kwdefaults.empty() ? Py_NewRef(Py_None) : kwdefaults.release().ptr();
    fo->annotations = annotations.release().ptr();
}

// Globals: the defining module's namespace, so FastAPI can resolve string annotations.
PyObject* globals_of(const std::string& module) {
    // An empty module name, or one not yet in sys.modules, yields a fresh empty dict.
    if (!module.empty()) {
        // PyImport_GetModule only looks in sys.modules and never imports.
        PyObject* mod = PyImport_GetModule(py::str(module).ptr());  // new ref or NULL
        if (mod) {
            PyObject* globals = Py_NewRef(PyModule_GetDict(mod));
            Py_DECREF(mod);
            return globals;
        }
        PyErr_Clear();
    }
    return PyDict_New();
}

// A real code object: inspect reads the coroutine / async generator flag from it.
PyObject* code_of(const FunctionSpec& s, ImplKind kind) {
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    if (kind == ImplKind::coro) flags |= CO_COROUTINE;
    if (kind == ImplKind::agen) flags |= CO_ASYNC_GENERATOR;
    // PyCode_NewEmpty takes a filename, a function name and a first line number. The module name
    // (or "<native>") serves as the filename.
    PyCodeObject* empty =
        PyCode_NewEmpty(s.module.empty() ? "<native>" : s.module.c_str(), s.name.c_str(), 0);
    if (!empty) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    // replace() sets the flags and qualname, which PyCode_NewEmpty has no parameters for.
    py::object replaced =
        code.attr("replace")(py::arg("co_flags") = flags, py::arg("co_qualname") = s.qualname);
    return replaced.release().ptr();
}

// Shared by the three make_function overloads: the implementation pointer is stored by the caller
// once this returns.
py::object new_function(FunctionSpec spec, ImplKind kind) {
    init();
    auto data = std::make_unique<FunctionData>();
    if (spec.qualname.empty()) spec.qualname = spec.name;
    data->spec = std::move(spec);
    data->kind = kind;
    detail::analyse_params(*data);

    // The object is created untracked.
    auto* fo = PyObject_GC_New(FunctionObject, detail::function_type());
    if (!fo) throw py::error_already_set();
    fo->vectorcall = function_vectorcall;
    fo->data = data.release();
    fo->dict = fo->weakrefs = fo->name = fo->qualname = fo->module = fo->doc = nullptr;
    fo->code = fo->defaults = fo->kwdefaults = fo->annotations = fo->globals = fo->signature = nullptr;
    // Every field is nulled before obj takes ownership. If any step below throws, obj's release
    // runs function_dealloc, whose Py_CLEAR calls skip the fields still null.
    auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fo));
    const FunctionSpec& s = fo->data->spec;

    fo->name = py::str(s.name).release().ptr();
    fo->qualname = py::str(s.qualname).release().ptr();
    fo->module = s.module.empty() ? Py_NewRef(Py_None) : py::str(s.module).release().ptr();
    fo->doc = s.doc.empty() ? Py_NewRef(Py_None) : py::str(s.doc).release().ptr();
    set_defaults_and_annotations(fo);
    fo->globals = globals_of(s.module);
    // Null here only when PyDict_New failed for a module that is not loaded.
    if (!fo->globals) throw py::error_already_set();
    fo->code = code_of(s, kind);

    // Tracking starts only once every field is set, so the collector never traverses a partly
    // built function.
    PyObject_GC_Track(fo);
    return obj;
}

}  // namespace

namespace detail {
// The type is created on the first call and reused afterwards.
PyTypeObject* function_type() {
    static PyTypeObject* type = make_type(&function_spec);
    return type;
}
}  // namespace detail

// The implementation pointer is written after construction. Nothing can call f before it is
// returned, so the pointer is in place for the first call.
py::object make_function(FunctionSpec spec, SyncImpl impl) {
    py::object f = new_function(std::move(spec), ImplKind::sync);
    reinterpret_cast<FunctionObject*>(f.ptr())->data->sync = impl;
    return f;
}
py::object make_function(FunctionSpec spec, CoroImpl impl) {
    py::object f = new_function(std::move(spec), ImplKind::coro);
    reinterpret_cast<FunctionObject*>(f.ptr())->data->coro = impl;
    return f;
}
py::object make_function(FunctionSpec spec, AsyncGenImpl impl) {
    py::object f = new_function(std::move(spec), ImplKind::agen);
    reinterpret_cast<FunctionObject*>(f.ptr())->data->agen = impl;
    return f;
}

}  // namespace interop
