// Native coroutines and async generators: C++20 coroutines that Python sees as real
// coroutine objects (asyncio, await) and async generators (async for, FastAPI's yield
// dependencies).
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace interop {
namespace py = pybind11;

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
    PyObject* awaiting = nullptr;  // iterator driven on our behalf (strong ref)
    PyObject* sent = nullptr;      // value delivered to the pending co_await (strong ref)
    PyObject* thrown = nullptr;    // exception delivered to the pending co_await/co_yield
    PyObject* produced = nullptr;  // value of the last co_yield (async generators)
    PyObject* result = nullptr;    // co_return value
    std::exception_ptr error;      // exception that left the body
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
    py::object await_resume();                             // value, or throws the error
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

// `async with context:` taken apart, for a body that cannot be one C++ scope:
//     py::object value = co_await interop::enter_context(context);  // `as value`
//     py::object error;
//     try { ... } catch (py::error_already_set& e) { error = interop::exception_of(e); }
//     co_await interop::leave_context(context, error);
// enter_context awaits context.__aenter__() and returns its result. leave_context awaits
// context.__aexit__ with the error (or None three times) and, as Python does, the error
// goes on unless the exit reports it handled.
// exit_context does what leave_context does with the bound `context.__aexit__` looked up
// before entering, as `async with` itself looks it up.
Coro enter_context(py::object context);
Coro leave_context(py::object context, py::object error);
Coro exit_context(py::object exit, py::object error);

// `async with make_context() as value: yield value` as an async generator (what a
// FastAPI yield dependency lending a session is): the context is made and entered at
// the first advance, its value lent for exactly one advance, and the context left
// however the consumer ends the generator.
AsyncGen lend_context(std::function<py::object()> make_context);

// Creates the shared Python types (coroutine, async generator, function) on first use.
void init();

}  // namespace interop
