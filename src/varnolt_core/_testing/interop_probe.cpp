// Test-only module: exercises every capability of the interop library from C++ so the
// tests can drive them through asyncio, FastAPI and SQLAlchemy. Built only with
// VARNOLT_TEST_MODULES.
#include <interop/interop.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::AsyncGen;
using interop::Coro;
using interop::kwonly;

namespace {

interop::Cached asyncio_sleep{"asyncio", "sleep"};
interop::Cached cancelled_error{"asyncio", "CancelledError"};

Coro trivial(Args) { co_return py::none(); }

py::object noop(Args& a) { return a[0]; }

Coro add_later(Args a) {
    co_await asyncio_sleep()(0);
    co_return a[0] + a[1];
}

// Awaits anything and returns its result; errors pass through untouched.
Coro await_value(Args a) {
    py::object v = co_await a[0];
    co_return v;
}

// Awaits a[0]; records what a C++ catch block saw, then lets it continue outwards.
Coro await_logged(Args a) {
    py::list log = a[1];
    std::exception_ptr pending;
    try {
        py::object v = co_await a[0];
        log.append("returned");
        co_return v;
    } catch (py::error_already_set& e) {
        log.append(py::make_tuple("caught", e.value()));
        pending = std::current_exception();
    }
    // Awaiting after the handler (never inside it), then re-raising the same object.
    co_await asyncio_sleep()(0);
    log.append("after");
    std::rethrow_exception(pending);
}

// Yields factory(), records its teardown and the exception thrown into it.
AsyncGen provide(Args a) {
    py::list log = a[1];
    py::object value = a[0]();
    log.append("open");
    try {
        co_yield value;
    } catch (py::error_already_set& e) {
        log.append(py::make_tuple("thrown", e.value()));
        log.append("close");
        throw;
    }
    log.append("close");
}

// Class-bound provider as FastAPI uses them: Depends(ProbeProvider.session). A plain
// function returning another generator's frame: the body runs at the first advance.
AsyncGen provider_session(Args a) {
    Args b(2);
    b[0] = a[0].attr("factory");
    b[1] = a[0].attr("log");
    return provide(std::move(b));
}

// Yields 0..n-1 with an await between items.
AsyncGen count(Args a) {
    long n = a[0].cast<long>();
    for (long i = 0; i < n; ++i) {
        co_await asyncio_sleep()(0);
        co_yield py::int_(i);
    }
}

py::object typed(Args& a) {
    return py::make_tuple(a[0], a[1], a[2], a[3], a[4]);
}

py::object thread_name(Args&) {
    return py::module_::import("threading").attr("current_thread")().attr("name");
}

py::object offload_pool(Args&) { return interop::offload_pool(); }

// equality(column, value): interop::equality
py::object equality(Args& a) { return interop::equality(a[0], a[1]); }

// offload_thread_name(): awaits the name of the pool thread that ran threading.current_thread().name
Coro offload_thread_name(Args) {
    py::object current = py::module_::import("threading").attr("current_thread");
    py::object thread = co_await interop::offload(current);
    co_return thread.attr("name");
}

Coro endpoint(Args a) {
    co_await asyncio_sleep()(0);
    py::dict out;
    out["item"] = a[0];
    out["q"] = a[1];
    co_return out;
}

Coro failing_endpoint(Args) {
    co_await asyncio_sleep()(0);
    throw py::value_error("boom");
}

Coro value_error_handler(Args a) {
    py::object JSONResponse = py::module_::import("fastapi.responses").attr("JSONResponse");
    py::dict body;
    body["error"] = py::str(a[1]);
    body["path"] = a[0].attr("url").attr("path");
    co_return JSONResponse(body, py::arg("status_code") = 418);
}

// Drives an AsyncSession: execute a statement, commit, return the scalar of a query.
Coro use_session(Args a) {
    py::object text = py::module_::import("sqlalchemy").attr("text");
    py::object session = a[0];
    co_await session.attr("execute")(text(a[1]));
    co_await session.attr("commit")();
    py::object result = co_await session.attr("execute")(text(a[2]));
    co_return result.attr("scalar_one")();
}

// --- classes ---------------------------------------------------------------------------

py::object router_init(Args& a) {
    py::object self = a[0];
    py::object base = py::module_::import("fastapi").attr("APIRouter");
    py::dict kw = a[2];
    kw["prefix"] = py::str("/") + a[1];
    base.attr("__init__")(self, **kw);
    py::setattr(self, "tag_name", a[1]);
    return py::none();
}

py::object router_describe(Args& a) {
    // call-time lookup through cls: subclasses can replace _part
    return py::str("{}:{}").format(a[0].attr("__name__"), a[0].attr("_part")());
}
py::object router_part(Args&) { return py::str("base"); }
py::object router_double(Args& a) { return a[0] * py::int_(2); }
Coro router_fetch(Args a) {
    co_await asyncio_sleep()(0);
    co_return py::make_tuple(a[0].attr("tag_name"), a[1]);
}

py::object error_init(Args& a) {
    py::object self = a[0];
    py::module_::import("builtins").attr("Exception").attr("__init__")(self, a[2]);
    py::setattr(self, "code", a[1]);
    py::setattr(self, "message", a[2]);
    return py::none();
}

py::object singleton_load(Args& a) {
    py::object cls = py::type::of(a[0]);
    py::module_::import("time").attr("sleep")(0.05);
    py::setattr(cls, "loads", py::object(cls.attr("loads")) + py::int_(1));
    return py::none();
}

py::object raise_chained(Args& a) {
    interop::raise_from(py::module_::import("builtins").attr("KeyError")(a[0]), a[1]);
}

py::object catch_ordinary(Args& a) {
    try {
        a[0]();
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        return py::make_tuple("caught", e.value());
    }
    return py::str("nothing");
}

// ProbeRouter's own _part and fetch, for the override check.
interop::Original own_part{"_part"};
interop::Original own_fetch{"fetch"};

// part_is_own(cls) -> (cls still inherits _part, getattr(cls, "_part") is the original)
py::object part_is_own(Args& a) {
    py::object found = interop::attr(a[0], "_part");
    return py::make_tuple(own_part.inherited_by(a[0]), own_part.is(found));
}

// fetch_is_own(obj) -> obj.fetch is still ProbeRouter.fetch
py::object fetch_is_own(Args& a) { return py::bool_(own_fetch.inherited_by_instance(a[0])); }

// import_listed(name): a module out of a one-entry import list.
py::object import_listed(Args& a) {
    interop::PackageImports uses({"varnolt_core.type.var"});
    return uses(py::str(a[0]).cast<std::string>().c_str());
}

// import_unqualified(): a list naming a module outside the package.
py::object import_unqualified(Args&) {
    interop::PackageImports uses({"json"});
    return py::none();
}

// build_rows(template, places, rows): one mapping per row through DictLayout, row[i]
// stored at places[i]; also reports the layout kind the template got.
py::object build_rows(Args& a) {
    interop::DictLayout layout(py::reinterpret_borrow<py::object>(a[0]));
    std::vector<Py_ssize_t> places;
    for (py::handle p : a[1]) {
        places.push_back(p.cast<Py_ssize_t>());
        if (places.back() < 0 || size_t(places.back()) >= layout.keys().size()) throw py::index_error("no such place");
    }
    py::list out;
    std::vector<PyObject*> values(places.size(), nullptr);
    for (py::handle row : a[2]) {
        py::tuple t(py::reinterpret_borrow<py::object>(row));
        if (t.size() != places.size()) throw py::value_error("one value per place");
        for (size_t i = 0; i < places.size(); ++i) values[i] = py::object(t[i]).release().ptr();
        out.append(layout.make(values.data(), places.data(), places.size()));
    }
    return out;
}

// place_of(template, key): DictLayout.place
py::object place_of(Args& a) {
    interop::DictLayout layout(py::reinterpret_borrow<py::object>(a[0]));
    return py::int_(layout.place(a[1].ptr()));
}

// read_rows(names, dicts): per dict, [values] read by SharedKeysReader when it can (learning
// from the dicts it could not read), else by name; with the count of reads by place.
py::object read_rows(Args& a) {
    py::tuple held(a[0]);  // the names stay alive whatever a mapping's code does to the list
    std::vector<PyObject*> names;
    for (py::handle n : held) names.push_back(n.ptr());
    interop::SharedKeysReader reader(names);
    std::vector<PyObject*> values(names.size());
    py::list out;
    size_t by_place = 0;
    for (py::handle d : a[1]) {
        py::list row;
        if (reader.read(d.ptr(), values.data())) {
            ++by_place;
            for (PyObject* v : values) row.append(py::handle(v));
        } else {
            for (PyObject* n : names) row.append(interop::get_item(d, n));
            reader.learn(d.ptr());
        }
        out.append(row);
    }
    return py::make_tuple(out, by_place);
}

}  // namespace

VARNOLT_MODULE(interop_probe, m) {
    py::object fastapi = py::module_::import("fastapi");
    py::object builtins = py::module_::import("builtins");

    interop::def(m, "trivial", {}, trivial);
    interop::def(m, "noop", {arg("x")}, noop);
    interop::def(m, "build_rows", {arg("template").dict(), arg("places").list(), arg("rows").list()}, build_rows);
    interop::def(m, "place_of", {arg("template").dict(), arg("key")}, place_of);
    interop::def(m, "read_rows", {arg("names").list(), arg("dicts").list()}, read_rows);
    interop::def(m, "add_later", {arg("a").int_(), arg("b").int_()}, add_later, "Adds after a tick.");
    interop::def(m, "await_value", {arg("awaitable")}, await_value);
    interop::def(m, "await_logged", {arg("awaitable"), arg("log").list()}, await_logged);
    interop::def(m, "provide", {arg("factory"), arg("log").list()}, provide);
    interop::def(m, "count", {arg("n").int_()}, count);
    interop::def(m, "typed",
                 {arg("name").str(), arg("count").int_(), arg("data").dict(), arg("items").list(),
                  kwonly("opt").str().def(py::none())},
                 typed);
    interop::def(m, "thread_name", {}, thread_name);
    interop::def(m, "offload_pool", {}, offload_pool);
    interop::def(m, "offload_thread_name", {}, offload_thread_name);
    interop::def(m, "equality", {arg("column"), arg("value")}, equality);
    interop::def(m, "use_session", {arg("session"), arg("statement").str(), arg("query").str()},
                 use_session);
    interop::def(m, "raise_chained", {arg("key"), arg("cause")}, raise_chained);
    interop::def(m, "catch_ordinary", {arg("fn")}, catch_ordinary);

    // FastAPI-facing callables: annotations and Depends(...) defaults in the signature.
    py::object Depends = fastapi.attr("Depends");
    py::object Request = fastapi.attr("Request");
    interop::def(m, "endpoint",
                 {arg("item").ann(builtins.attr("int")),
                  arg("q").ann(builtins.attr("str")).def(Depends(m.attr("thread_name")))},
                 endpoint);
    interop::def(m, "failing_endpoint", {}, failing_endpoint);
    interop::def(m, "value_error_handler",
                 {arg("request").ann(Request), arg("exc")}, value_error_handler);

    // A class on FastAPI's APIRouter with keyword-only __init__ and every method kind.
    interop::ClassBuilder router(m, "ProbeRouter", "A router built in C++.",
                                 py::make_tuple(fastapi.attr("APIRouter")));
    router.method("__init__", {arg("self"), kwonly("tag").str(), interop::varkw("kwargs")}, router_init)
        .classmethod("describe", {arg("cls")}, router_describe)
        .classmethod("_part", {arg("cls")}, router_part)
        .staticmethod("double", {arg("x").int_()}, router_double)
        .method("fetch", {arg("self"), arg("key")}, router_fetch);
    py::object router_class = router.build();
    own_part.remember(router_class);
    own_fetch.remember(router_class);
    interop::def(m, "part_is_own", {arg("cls")}, part_is_own);
    interop::def(m, "fetch_is_own", {arg("obj")}, fetch_is_own);
    interop::def(m, "import_listed", {arg("name").str()}, import_listed);
    interop::def(m, "import_unqualified", {}, import_unqualified);

    interop::ClassBuilder error(m, "ProbeError", "An exception built in C++.",
                                py::make_tuple(builtins.attr("Exception")));
    error.method("__init__", {arg("self"), kwonly("code").int_(), kwonly("message").str()}, error_init);
    error.build();

    interop::ClassBuilder provider(m, "ProbeProvider");
    provider.classmethod("session", {arg("cls")}, provider_session);
    provider.build();

    interop::ClassBuilder single(m, "ProbeSingleton", "A process-wide singleton.");
    interop::add_singleton_attrs(single);
    single.attr("loads", py::int_(0))
        .staticmethod("__new__", {arg("cls")}, interop::singleton_new_method)
        .method("_load", {arg("self")}, singleton_load);
    single.build();
}
