// Interop between C++20 and CPython for varnolt_core's extension modules.
//
// Every module of the package is C++, yet its callers (asyncio, FastAPI, Starlette,
// SQLAlchemy, pydantic, application code) expect ordinary Python objects. This library
// makes C++ look like that, once:
//
//   Coro / AsyncGen   C++20 coroutines that are real Python coroutines / async generators
//   Function          function-like callables (inspect and FastAPI see a Python function)
//   Params            one declaration of a signature: binding, exact-type checks, __signature__
//   ClassBuilder      real Python classes (any Python bases) with methods written in C++
//   singleton_new     the process-wide singleton convention with a Python threading.Lock
//   raise_from, ...   exception context/cause and "ordinary error" catching
//
// Everything here runs with the GIL held.
#pragma once

#include <pybind11/pybind11.h>
#include <interop/depth_guard.hpp>

#include <coroutine>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace interop {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------
// Module helpers
// ---------------------------------------------------------------------------------------

// Imports `name` once per process and keeps it (never destroyed, so nothing runs after
// interpreter shutdown). Use for modules and attributes that never change:
//     static Cached sa{"sqlalchemy"};   sa().attr("select")
// For things tests or subclasses may replace, look them up at call time instead.
class Cached {
public:
    explicit Cached(const char* module, const char* attr = nullptr) : module_(module), attr_(attr) {}
    py::handle operator()();
private:
    const char* module_;
    const char* attr_;
    PyObject* value_ = nullptr;  // strong reference, deliberately leaked
};

// Returns an interned Python str kept for the life of the process (fast attribute names).
PyObject* intern(const char* text);

// An interned Python str made on first use at this call site and kept for the process:
// cheaper than intern() in loops, which looks the text up each time.
#define INTEROP_NAME(text) \
    ([]() -> PyObject* { static PyObject* const s = ::interop::intern(text); return s; }())

// getattr through interned names: interop::attr(obj, "name").
py::object attr(py::handle obj, const char* name);

// Small C-API conveniences that raise error_already_set on failure.
bool truthy(py::handle value);                                      // PyObject_IsTrue
bool has_attr(py::handle obj, const char* name);                    // hasattr()
void set_attr(py::handle obj, const char* name, py::handle value);  // interned name
bool contains(py::handle container, py::handle item);               // `item in container`
bool equals(py::handle value, const char* text);                    // `value == "text"`

// importlib.import_module(name, package) with the package of module `m`, so relative names
// (".loader", "..utils.core_utils") resolve beside `m`.
py::object import_relative(py::handle m, const char* name);

// A module's own namespace, read at call time so that tests and applications can replace
// its globals. Bind it once in the module's init: `globals.bind(m);` then `globals("name")`
// (or `globals(INTEROP_NAME("name"))` on hot paths).
//
// The namespace is held strongly while the program runs and let go in an atexit hook,
// which also empties pybind11's per-interpreter module cache: at exit CPython finalises
// what becomes unreachable while module namespaces are still intact, so singletons'
// destructors can still log through module globals. After the hook the pointer is
// borrowed; the namespace lives as long as any function of the module (each holds it as
// its __globals__), and the lookups only run inside those functions.
class ModuleGlobals {
public:
    void bind(py::module_& m);
    py::object operator()(const char* name) const;  // NameError when missing
    py::object operator()(PyObject* name) const;     // an interned name
    py::handle dict() const { return dict_; }
private:
    friend void release_module_globals();
    PyObject* dict_ = nullptr;
    bool owned_ = false;
};

// ---------------------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------------------

// True when the Python exception held by `e` belongs to the `Exception` family (an
// "ordinary error"): cancellation, KeyboardInterrupt, SystemExit and GeneratorExit do not.
bool is_ordinary(const py::error_already_set& e);

// raise exc from cause (sets __cause__ and __context__); always throws.
[[noreturn]] void raise_from(py::object exc, py::object cause);
// raise exc with __context__ = context (as an implicit chain inside an except block).
[[noreturn]] void raise_with_context(py::object exc, py::object context);
// The exception object held by an error_already_set.
py::object exception_of(const py::error_already_set& e);
// Throws error_already_set for `exc` (re-raises the same object).
[[noreturn]] void reraise(py::object exc);

// ---------------------------------------------------------------------------------------
// Signature declaration and argument binding
// ---------------------------------------------------------------------------------------

enum class Kind { positional_or_keyword, keyword_only, var_positional, var_keyword };

// One parameter. Required unless a default is given. Exact-type checks refuse subclasses
// (bool for int, str subclasses, enum members); None only when or_none() or when the
// default is None.
struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    py::object default_value;    // null handle = required
    py::object annotation;       // null handle = no annotation
    std::vector<PyTypeObject*> exact;  // empty = not checked
    bool allow_none = false;

    Param& def(py::object value);               // default value
    Param& ann(py::object annotation);          // annotation (a type, or a string)
    Param& type(PyTypeObject* t);               // exact type (may be called twice: str or list)
    Param& str() { return type(&PyUnicode_Type); }
    Param& int_() { return type(&PyLong_Type); }
    Param& dict() { return type(&PyDict_Type); }
    Param& list() { return type(&PyList_Type); }
    Param& or_none() { allow_none = true; return *this; }
};

inline Param arg(std::string name) { Param p; p.name = std::move(name); return p; }
inline Param kwonly(std::string name) { Param p; p.name = std::move(name); p.kind = Kind::keyword_only; return p; }
inline Param varargs(std::string name) { Param p; p.name = std::move(name); p.kind = Kind::var_positional; return p; }
inline Param varkw(std::string name) { Param p; p.name = std::move(name); p.kind = Kind::var_keyword; return p; }

// The bound arguments, in declaration order. A var-positional parameter binds a tuple and
// a var-keyword one a dict. Coroutines take Args by value (the frame keeps its own copy).
// Small argument lists live inline, so a call allocates nothing.
class Args {
public:
    Args() = default;
    explicit Args(size_t n) : n_(n) {
        if (n > inline_size) heap_ = std::make_unique<py::object[]>(n);
    }
    Args(Args&& o) noexcept = default;
    Args& operator=(Args&& o) noexcept = default;
    Args(const Args& o) : Args(o.n_) {
        for (size_t i = 0; i < n_; ++i) (*this)[i] = o[i];
    }
    py::object& operator[](size_t i) { return heap_ ? heap_[i] : inline_[i]; }
    const py::object& operator[](size_t i) const { return heap_ ? heap_[i] : inline_[i]; }
    size_t size() const { return n_; }
    py::object* begin() { return heap_ ? heap_.get() : inline_; }
    py::object* end() { return begin() + n_; }

private:
    static constexpr size_t inline_size = 6;
    size_t n_ = 0;
    py::object inline_[inline_size];
    std::unique_ptr<py::object[]> heap_;
};

// The exact-type check on its own, for values that are not arguments of a Function
// (e.g. items of a list). Throws TypeError "<func>() argument '<name>' must be <T>, not <U>".
void check_exact(const char* func, const char* name, py::handle value,
                 std::initializer_list<PyTypeObject*> types, bool allow_none);

// ---------------------------------------------------------------------------------------
// Native coroutine and async generator
// ---------------------------------------------------------------------------------------
//
// Known traps in coroutine bodies (Coro, AsyncGen):
//   - take parameters by value, never const& (the caller's objects may be gone on resume);
//   - never co_await inside a catch handler: keep std::current_exception() (or the
//     exception object), leave the handler, then await and rethrow;
//   - objects held only in C++ coroutine locals are invisible to the cycle collector;
//   - GCC 12 rejects ("array used as initializer") a braced list, i.e. an
//     std::initializer_list or array temporary, in a full-expression that also contains
//     co_await, e.g. `co_await f({a, b})`. Pass arguments one by one (the helpers of
//     interop/call.hpp: call, call_kw, call_method, call_method_kw, pack) or build the
//     list in a statement of its own.

namespace detail {
struct Frame;  // shared state of a running C++ coroutine (what it awaits, result, error)
struct AwaitPy;
struct YieldPy;
}  // namespace detail

// Return type of a C++20 coroutine that Python sees as a coroutine object:
//     interop::Coro fetch(interop::Args a) {
//         py::object rows = co_await a[0].attr("execute")(stmt);
//         co_return rows;
//     }
// `co_await` takes any Python awaitable (py::object / py::handle) or another Coro.
// A Python exception raised by the awaited object arrives as py::error_already_set at the
// co_await (cancellation included); one that leaves the body reaches the awaiter unchanged.
// Never co_await inside a catch block: remember the exception, leave the handler, then await.
class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;
    explicit Coro(handle_type h) : h_(h) {}
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro(const Coro&) = delete;
    ~Coro();
    // Wraps the frame into a Python coroutine object (takes ownership).
    py::object to_python(const char* name, const char* qualname) &&;
    py::object to_python(PyObject* name, PyObject* qualname) &&;  // borrowed names
private:
    handle_type h_;
};

// Return type of a C++20 coroutine that Python sees as an async generator:
//     interop::AsyncGen rows(interop::Args a) {
//         py::object session = open();
//         try { co_yield session; } catch (...) { close(); throw; }
//         close();
//     }
// `co_yield value` hands a value to `async for` / `__anext__`; an exception thrown into the
// generator (athrow, aclose) arrives at that co_yield as py::error_already_set.
class AsyncGen {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;
    explicit AsyncGen(handle_type h) : h_(h) {}
    AsyncGen(AsyncGen&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    AsyncGen(const AsyncGen&) = delete;
    ~AsyncGen();
    py::object to_python(const char* name, const char* qualname) &&;
    py::object to_python(PyObject* name, PyObject* qualname) &&;  // borrowed names
private:
    handle_type h_;
};

namespace detail {

enum class Step { yielded_to_loop, produced, returned, error };

// What a suspended C++ coroutine is waiting for and what resumes it.
struct Frame {
    std::coroutine_handle<> handle;
    PyObject* awaiting = nullptr;    // iterator driven on our behalf (strong ref)
    PyObject* sent = nullptr;        // value delivered to the pending co_await (strong ref)
    PyObject* thrown = nullptr;      // exception delivered to the pending co_await/co_yield
    PyObject* produced = nullptr;    // value of the last co_yield (async generators)
    PyObject* result = nullptr;      // co_return value
    std::exception_ptr error;        // exception that left the body
    bool started = false;
    bool finished = false;
    bool running = false;

    ~Frame();
    void clear_pending();
};

struct AwaitPy {
    Frame* frame;
    py::object awaitable;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept;  // keeps awaitable for the driver
    py::object await_resume();                              // value, or throws the error
};

struct YieldPy {
    Frame* frame;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<>) noexcept {}
    void await_resume();  // throws what athrow/aclose delivered
};

struct PromiseBase {
    Frame frame;
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_always final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { frame.error = std::current_exception(); }
    AwaitPy await_transform(py::object awaitable) { return AwaitPy{&frame, std::move(awaitable)}; }
    AwaitPy await_transform(py::handle awaitable) {
        return AwaitPy{&frame, py::reinterpret_borrow<py::object>(awaitable)};
    }
    AwaitPy await_transform(Coro&& inner);
};

}  // namespace detail

struct Coro::promise_type : detail::PromiseBase {
    Coro get_return_object() { return Coro(handle_type::from_promise(*this)); }
    void return_value(py::object value);
    template <class T>
    void return_value(T&& value) {
        if constexpr (std::is_convertible_v<T&&, py::object>)
            return_value(py::object(std::forward<T>(value)));
        else
            return_value(py::object(py::cast(std::forward<T>(value))));
    }
};

struct AsyncGen::promise_type : detail::PromiseBase {
    AsyncGen get_return_object() { return AsyncGen(handle_type::from_promise(*this)); }
    void return_void() noexcept {}
    detail::YieldPy yield_value(py::object value);
    detail::YieldPy yield_value(py::handle value) {
        return yield_value(py::reinterpret_borrow<py::object>(value));
    }
};

// ---------------------------------------------------------------------------------------
// Function-like native callables
// ---------------------------------------------------------------------------------------

// A synchronous implementation returns its result, or throws; it may also return a null
// object with a Python error set (CPython's own convention), which raises that error
// without a C++ throw.
using SyncImpl = py::object (*)(Args&);
using CoroImpl = Coro (*)(Args);
using AsyncGenImpl = AsyncGen (*)(Args);

struct FunctionSpec {
    std::string name;
    std::string qualname;          // defaults to name
    std::string module;            // __module__ (and __globals__ = that module's dict)
    std::string doc;               // empty = None
    std::vector<Param> params;
    py::object return_annotation;  // null = none
};

// Makes a Python callable object that:
//   - binds positional and keyword arguments against `spec.params` with CPython's own
//     TypeError texts (missing, surplus, unexpected keyword, multiple values) and the
//     exact-type checks, all before the body runs (and before any coroutine exists);
//   - looks like a function: __name__, __qualname__, __module__, __doc__, __code__ (with
//     CO_COROUTINE / CO_ASYNC_GENERATOR when async), __defaults__, __kwdefaults__,
//     __annotations__, __globals__, __signature__, __dict__;
//   - binds as a method through __get__.
py::object make_function(FunctionSpec spec, SyncImpl impl);
py::object make_function(FunctionSpec spec, CoroImpl impl);
py::object make_function(FunctionSpec spec, AsyncGenImpl impl);

// Convenience for module-level functions: defines and stores `module.<name>`.
template <class Impl>
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
               const char* doc = "") {
    FunctionSpec spec;
    spec.name = name;
    spec.module = py::str(m.attr("__name__"));
    spec.doc = doc;
    spec.params = std::move(params);
    py::object f = make_function(std::move(spec), impl);
    m.attr(name) = f;
    return f;
}

// ---------------------------------------------------------------------------------------
// Class builder
// ---------------------------------------------------------------------------------------

// Builds a real Python class with types.new_class, so any Python base works (Exception,
// APIRouter, Enum, Generic, ABC). Methods are function-like native callables; their
// parameter list includes the receiver ("self" / "cls") explicitly.
//
//     interop::ClassBuilder c(m, "RecordKeeper", "Generic record service.");
//     c.classmethod("read", {arg("cls"), arg("db"), arg("primary_id").int_()}, read_impl);
//     py::object RecordKeeper = c.build();   // also stored as m.RecordKeeper
class ClassBuilder {
public:
    ClassBuilder(py::module_& m, std::string name, std::string doc = "",
                 py::tuple bases = py::tuple(), py::dict kwds = py::dict());

    template <class Impl>
    ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl, const char* doc = "") {
        add(name, make_function(spec(name, std::move(params), doc), impl), Binding::instance);
        return *this;
    }
    template <class Impl>
    ClassBuilder& classmethod(const char* name, std::vector<Param> params, Impl impl, const char* doc = "") {
        add(name, make_function(spec(name, std::move(params), doc), impl), Binding::cls);
        return *this;
    }
    template <class Impl>
    ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Impl impl, const char* doc = "") {
        add(name, make_function(spec(name, std::move(params), doc), impl), Binding::stat);
        return *this;
    }
    // A class attribute (or anything else placed in the class namespace, e.g. a property).
    ClassBuilder& attr(const char* name, py::object value);

    // Creates the class, stores it in the module and returns it.
    py::object build();

    const std::string& qualname() const { return name_; }

private:
    enum class Binding { instance, cls, stat };
    FunctionSpec spec(const char* name, std::vector<Param> params, const char* doc);
    void add(const char* name, py::object fn, Binding binding);

    py::module_& module_;
    std::string name_;
    std::string doc_;
    py::tuple bases_;
    py::dict kwds_;
    std::vector<std::pair<std::string, py::object>> namespace_;
};

// ---------------------------------------------------------------------------------------
// Singletons
// ---------------------------------------------------------------------------------------

// Puts `_instance = None` and `_lock = threading.Lock()` into the class namespace.
void add_singleton_attrs(ClassBuilder& c);

// The construction of a process-wide singleton: test `cls._instance is None` without the
// lock; under `cls._lock` (a Python lock, so waiting releases the GIL) test again, allocate
// a bare instance with object.__new__, store it in `cls._instance` and only then call its
// `_load()`. The lock is released on every way out; a failing `_load()` leaves the partly
// loaded instance in place. Returns `cls._instance`.
py::object singleton_new(py::handle cls);

// ---------------------------------------------------------------------------------------
// Registration (call once from every module's PYBIND11_MODULE)
// ---------------------------------------------------------------------------------------

// Creates the shared Python types (coroutine, async generator, function) on first use.
void init();

}  // namespace interop
