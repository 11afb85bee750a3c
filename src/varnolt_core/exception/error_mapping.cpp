// varnolt_core.exception.error_mapping: turns every exception that leaves a route into
// the uniform error answer built by ResponseUtil.error.
//
// register_exception_handlers(app) installs one HTTP middleware and nine exception
// handlers. The handlers are native coroutine functions, so Starlette awaits them on the
// event loop instead of sending them to its thread pool.
#include <interop/call.hpp>
#include <interop/db_fault.hpp>
#include <interop/interop.hpp>
#include <interop/value_check.hpp>
#include <interop/redact.hpp>

#include <array>
#include <charconv>
#include <string>
#include <string_view>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::Coro;

namespace {

// The module namespace: collaborators (ResponseUtil, status, the formatters) are read
// from it at call time, so tests and applications can replace them.
interop::ModuleGlobals globals;

using interop::get;

// An interned constant text of the answers.
py::object text(PyObject* value) { return py::reinterpret_borrow<py::object>(value); }

constexpr auto& check = interop::steal;  // a new reference from the C API, or its error

// prefix + " (" + URL + ")"; for a log line the URL is masked (its query may hold a token).
// The URL holds what the caller put in the path (a key): shortened as a refusal quotes a
// caller's value.
py::object name_with_url(py::handle prefix, py::handle request, bool masked = false) {
    py::object url = check(PyObject_Str(get(request, INTEROP_NAME("url")).ptr()));
    if (masked) url = interop::masked_text(url);
    url = interop::shown_value(url);
    py::object text = check(PyObject_Str(prefix.ptr()));
    return interop::concat({text, INTEROP_NAME(" ("), url, INTEROP_NAME(")")});
}

// 422, read from the framework's status module when the handler runs. Starlette keeps the
// old name HTTP_422_UNPROCESSABLE_ENTITY only behind a module __getattr__ that warns on every
// read, so for a module only its namespace is consulted for that name (a value an application
// assigned there wins), then the current name HTTP_422_UNPROCESSABLE_CONTENT, then 422 itself.
py::object status_422() {
    py::object status = globals(INTEROP_NAME("status"));
    PyObject* old_name = INTEROP_NAME("HTTP_422_UNPROCESSABLE_ENTITY");
    if (!PyModule_Check(status.ptr())) return get(status, old_name);
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(status.ptr()), old_name);
    if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();
    value = PyObject_GetAttr(status.ptr(), INTEROP_NAME("HTTP_422_UNPROCESSABLE_CONTENT"));
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    static PyObject* fallback = PyLong_FromLong(422);  // kept for the life of the process
    return py::reinterpret_borrow<py::object>(fallback);
}

py::object status_500() {
    static PyObject* value = PyLong_FromLong(500);  // kept for the life of the process
    return py::reinterpret_borrow<py::object>(value);
}

// ---- Starlette's JSONResponse, made in place ---------------------------------------------
//
// Building a JSONResponse runs json.dumps with a fresh encoder and then Python header code:
// most of what an error answer costs. While the class the response module names is
// Starlette's own, with none of the members its construction runs replaced, and every
// envelope value is text, an exact int, a bool or None, the same object is made here:
// the instance dict __init__ leaves (status_code, background, body, raw_headers, in that
// order), the body json.dumps(ensure_ascii=False, separators=(",", ":")) writes, and the
// content-length and content-type headers. Anything else takes the class itself.
class ShippedJsonResponse {
public:
    void remember(py::handle json_response, py::handle response) {
        class_ = json_response.inc_ref().ptr();  // kept for the life of the process
        init_.remember(json_response);
        render_.remember(json_response);
        media_type_.remember(json_response);
        base_init_.remember(response);
        init_headers_.remember(response);
        // Immutable header texts, shared by every response, kept for the life of the process.
        content_length_ = check(PyBytes_FromString("content-length")).release().ptr();
        content_type_ = check(PyBytes_FromString("content-type")).release().ptr();
        application_json_ = check(PyBytes_FromString("application/json")).release().ptr();
    }

    // The response, or nullptr when it has to be made by calling `cls`.
    py::object make(py::handle cls, PyObject* code,
                    std::initializer_list<std::pair<const char*, PyObject*>> content) const {
        if (cls.ptr() != class_ || !shipped()) return {};
        if (Py_TYPE(code) != &PyLong_Type) return {};
        int overflow = 0;
        long long status = PyLong_AsLongLongAndOverflow(code, &overflow);
        if (overflow || (status == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return {};
        }
        std::string body = "{";
        body.reserve(256);
        for (const auto& [key, value] : content) {
            if (body.size() > 1) body += ',';
            body += '"';
            body += key;  // plain ASCII keys, nothing to escape
            body += "\":";
            if (!append_json(body, value)) return {};
        }
        body += '}';

        auto* type = reinterpret_cast<PyTypeObject*>(class_);
        py::object response = check(type->tp_new(type, empty_args(), nullptr));
        set(response, INTEROP_NAME("status_code"), code);
        set(response, INTEROP_NAME("background"), Py_None);
        py::object bytes = check(PyBytes_FromStringAndSize(body.data(), Py_ssize_t(body.size())));
        set(response, INTEROP_NAME("body"), bytes.ptr());
        py::object headers = check(PyList_New(0));
        if (!(status < 200 || status == 204 || status == 304)) {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, body.size()).ptr;
            py::object length = check(PyBytes_FromStringAndSize(digits, end - digits));
            append_header(headers, content_length_, length);
        }
        append_header(headers, content_type_, application_json_);
        set(response, INTEROP_NAME("raw_headers"), headers.ptr());
        return response;
    }

private:
    bool shipped() const {
        auto* type = reinterpret_cast<PyTypeObject*>(class_);
        return type->tp_new == PyBaseObject_Type.tp_new && type->tp_setattro == PyObject_GenericSetAttr &&
               init_.inherited_by(class_) && render_.inherited_by(class_) &&
               media_type_.inherited_by(class_) && init_headers_.inherited_by(class_) &&
               base_init_.inherited_by(base_of_init());
    }

    // The class whose __init__ JSONResponse.__init__ reaches through super().
    py::handle base_of_init() const {
        PyObject* mro = reinterpret_cast<PyTypeObject*>(class_)->tp_mro;
        return mro && PyTuple_GET_SIZE(mro) > 1 ? PyTuple_GET_ITEM(mro, 1) : py::handle();
    }

    static PyObject* empty_args() {
        static PyObject* empty = PyTuple_New(0);  // kept for the life of the process
        if (!empty) throw py::error_already_set();
        return empty;
    }

    static void set(py::handle obj, PyObject* name, PyObject* value) {
        if (PyObject_GenericSetAttr(obj.ptr(), name, value) < 0) throw py::error_already_set();
    }

    static void append_header(py::handle headers, py::handle name, py::handle value) {
        py::object pair = check(PyTuple_Pack(2, name.ptr(), value.ptr()));
        if (PyList_Append(headers.ptr(), pair.ptr()) < 0) throw py::error_already_set();
    }

    // Appends `value` as json.dumps writes it with ensure_ascii=False, in UTF-8. False, with
    // no error set, for a value of another type or text the UTF-8 codec refuses (a lone
    // surrogate): the class then makes the response and raises what it raises.
    static bool append_json(std::string& out, PyObject* value) {
        if (value == Py_None) {
            out += "null";
            return true;
        }
        if (value == Py_True || value == Py_False) {
            out += value == Py_True ? "true" : "false";
            return true;
        }
        if (Py_TYPE(value) == &PyLong_Type) {
            int overflow = 0;
            long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (!overflow) {
                char digits[24];
                out.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
                return true;
            }
            PyObject* text = PyObject_Str(value);  // fails past the interpreter's digit limit
            Py_ssize_t size = 0;
            const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
            if (utf8) out.append(utf8, size_t(size));
            Py_XDECREF(text);
            if (!utf8) PyErr_Clear();
            return utf8 != nullptr;
        }
        if (Py_TYPE(value) != &PyUnicode_Type) return false;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
        if (!utf8) {
            PyErr_Clear();
            return false;
        }
        out += '"';
        const char* run = utf8;  // the bytes since the last escape, copied as they are
        for (const char* p = utf8; p != utf8 + size; ++p) {
            auto c = static_cast<unsigned char>(*p);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(run, p);
            run = p + 1;
            out += escape(c);
        }
        out.append(run, utf8 + size);
        out += '"';
        return true;
    }

    // The JSON escape of a quote, a backslash or a control character.
    static std::string_view escape(unsigned char c) {
        static const auto table = [] {
            static constexpr char hex[] = "0123456789abcdef";
            std::array<std::string, 0x20> controls;
            for (unsigned i = 0; i < controls.size(); ++i)
                controls[i] = std::string("\\u00") + hex[i >> 4] + hex[i & 0xf];
            controls['\b'] = "\\b";
            controls['\f'] = "\\f";
            controls['\n'] = "\\n";
            controls['\r'] = "\\r";
            controls['\t'] = "\\t";
            return controls;
        }();
        if (c == '"') return "\\\"";
        if (c == '\\') return "\\\\";
        return table[c];
    }

    PyObject* class_ = nullptr;
    PyObject* content_length_ = nullptr;
    PyObject* content_type_ = nullptr;
    PyObject* application_json_ = nullptr;
    interop::Original init_{"__init__"}, render_{"render"}, media_type_{"media_type"};
    interop::Original init_headers_{"init_headers"}, base_init_{"__init__"};
};

ShippedJsonResponse g_json_response;

// ResponseUtil.error as shipped (varnolt_core.utils.response_utils).
interop::Original g_shipped_error{"error"};
PyObject* g_response_utils = nullptr;  // its module, kept for the life of the process
PyObject* g_unavailable = nullptr;     // ServiceUnavailableException, kept likewise

// The answer of every handler: ResponseUtil.error(code=..., name=..., message=...,
// error=...). ResponseUtil is read, and its error() looked up, when a handler starts, as
// the call expression evaluates. While ResponseUtil still has the shipped error(), its
// body runs here: the same four-key envelope in a JSONResponse, with jsonable_encoder and
// JSONResponse read from that module at call time, and no encoder call for plain values.
class ErrorAnswer {
public:
    ErrorAnswer() {
        py::object util = globals(INTEROP_NAME("ResponseUtil"));
        if (Py_TYPE(util.ptr()) != &PyType_Type || !g_shipped_error.inherited_by(util))
            error_ = get(util, INTEROP_NAME("error"));
    }

    py::object operator()(py::object code, py::object name, py::object message, py::object error) const {
        if (error_) {
            return interop::call_kw(error_, INTEROP_KWNAMES("code", "name", "message", "error"), code, name,
                                    message, error);
        }
        py::handle module = g_response_utils;
        if (!interop::is_exact_scalar(error.ptr()))
            error = interop::call(get(module, INTEROP_NAME("jsonable_encoder")), error);
        py::object response_class = get(module, INTEROP_NAME("JSONResponse"));
        py::object made = g_json_response.make(
            response_class, code.ptr(),
            {{"code", code.ptr()}, {"name", name.ptr()}, {"message", message.ptr()}, {"error", error.ptr()}});
        if (made) return made;
        py::dict content;
        content[INTEROP_NAME("code")] = code;
        content[INTEROP_NAME("name")] = name;
        content[INTEROP_NAME("message")] = message;
        content[INTEROP_NAME("error")] = error;
        return interop::call_kw(response_class, INTEROP_KWNAMES("status_code", "content"), code, content);
    }

private:
    py::object error_;  // ResponseUtil.error when it is not the shipped one
};

// ---- the middleware and the handlers (request, exc) ------------------------------------

Coro log_exceptions_middleware(Args a) {
    py::object response = co_await interop::call(a[1], a[0]);
    co_return response;
}

Coro exception_login_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    py::object code = get(exc, INTEROP_NAME("code"));
    py::object name = name_with_url(get(exc, INTEROP_NAME("name")), request);
    py::object message = get(exc, INTEROP_NAME("message"));
    py::object error = get(exc, INTEROP_NAME("errors"));
    co_return answer(code, name, message, error);
}

Coro exception_request_validation_error_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    py::object code = status_422();
    py::object name = name_with_url(text(INTEROP_NAME("RequestValidationError")), request);
    py::object message = text(INTEROP_NAME("验证失败"));
    py::object error = interop::call(globals(INTEROP_NAME("format_request_validation_error")), exc);
    co_return answer(code, name, message, error);
}

Coro exception_validation_error_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    py::object code = status_422();
    py::object name = name_with_url(text(INTEROP_NAME("ValidationError")), request);
    py::object message = text(INTEROP_NAME("验证失败"));
    py::object error = interop::call(globals(INTEROP_NAME("format_pydantic_validation_error")), exc);
    co_return answer(code, name, message, error);
}

Coro exception_http_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    py::object code = get(exc, INTEROP_NAME("status_code"));
    py::object name = name_with_url(text(INTEROP_NAME("HTTPException")), request);
    py::object message = text(INTEROP_NAME("请求异常"));
    py::object error = get(exc, INTEROP_NAME("detail"));
    co_return answer(code, name, message, error);
}

// The full text of an exception, credentials masked, logged as "<prefix> (<URL>): <text>". A
// database error is answered with the driver's one-line message only, so its full text
// (detail lines, statement, parameters) is kept here; and the server no longer logs what
// the catch-all handler answered (see varnolt_core.app.http_edge), so that text is too.
// The record goes to the package's logger by its name: this module loads no configuration.
//
// A database error is logged with its class, SQLSTATE (or error number), constraint and SQL
// text, but without the row values the server writes into its message (interop::db_error_text).
void log_full_text(py::handle prefix, py::handle request, py::handle exc) {
    static interop::Cached get_logger{"logging", "getLogger"};
    py::object logger = get_logger()(py::str("Ambervale"));
    py::object full = interop::masked_text(interop::db_error_text(exc));
    // an error without a text (a statement that timed out on the client) is named by its type
    if (!interop::truthy(full)) full = interop::attr(py::type::handle_of(exc), "__name__");
    interop::attr(logger, "error")(interop::join_text({name_with_url(prefix, request, true), py::str(": "), full}));
}

// What the database refused of the caller's data (interop::db_refusal), answered as the
// caller's mistake: 422 like an invalid request field, naming the field where the database
// says which; 409 naming the constraint or the referencing table. Null for anything else.
py::object refusal_answer(const ErrorAnswer& answer, py::handle request, py::handle exc) {
    interop::DbFault fault = interop::classify_db_error(exc);
    interop::DbRefusal refusal = interop::db_refusal(fault);
    if (refusal.status == 0) return {};
    log_full_text(text(INTEROP_NAME("IntegrityError")), request, exc);
    if (refusal.status == 422) {
        py::dict entry;
        entry["type"] = py::str("value_error");
        entry["loc"] = refusal.field.empty() ? py::tuple(py::make_tuple(py::str("body")))
                                             : py::tuple(py::make_tuple(py::str("body"), py::str(refusal.field)));
        entry["msg"] = refusal.message;
        py::list errors;
        errors.append(entry);
        py::object invalid = interop::call(globals(INTEROP_NAME("RequestValidationError")), errors);
        py::object name = name_with_url(text(INTEROP_NAME("RequestValidationError")), request);
        py::object error = interop::call(globals(INTEROP_NAME("format_request_validation_error")), invalid);
        return answer(status_422(), name, text(INTEROP_NAME("验证失败")), error);
    }
    return answer(py::int_(refusal.status), name_with_url(text(INTEROP_NAME("IntegrityError")), request),
                  refusal.message, refusal.names);
}

// A duplicate key stays a server error with its fixed message; its `error` is the driver's
// first line, without the values it quotes (the duplicate value MySQL writes into it).
Coro exception_integrity_error_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    if (py::object refused = refusal_answer(answer, request, exc)) co_return refused;
    py::object code = status_500();
    py::object name = name_with_url(text(INTEROP_NAME("IntegrityError")), request);
    py::object message = text(INTEROP_NAME("数据库内部错误,不允许重复数据"));
    py::object first = get(exc, INTEROP_NAME("args"))[py::int_(0)];
    py::object error = interop::truthy(first) ? interop::first_line(interop::db_error_valueless(exc))
                                              : interop::client_text(exc);
    py::object full = check(PyObject_Str(exc.ptr()));
    if (!interop::equal(full, error)) log_full_text(text(INTEROP_NAME("IntegrityError")), request, exc);
    co_return answer(code, name, message, error);
}

Coro exception_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    // a value the database refuses (bad data, a CHECK on MariaDB): the caller's mistake
    if (py::object refused = refusal_answer(answer, request, exc)) co_return refused;
    if (interop::database_unreachable(exc)) {
        // An outage is answered as one, without the driver's text (hosts, ports, pool
        // sizes); the log keeps it, in this one record: the frames of a lost connection or
        // a database that went away tell nothing, so the edge (varnolt_core.app.http_edge),
        // which gets the exception again from the error layer, is told not to log them.
        log_full_text(text(INTEROP_NAME("Exception")), request, exc);
        interop::note(exc, "database_unreachable", Py_True);
        py::object unavailable = interop::call_kw(py::handle(g_unavailable), INTEROP_KWNAMES("message"),
                                                  text(INTEROP_NAME(interop::kDatabaseUnreachableMessage)));
        co_return answer(get(unavailable, INTEROP_NAME("code")),
                         name_with_url(get(unavailable, INTEROP_NAME("name")), request),
                         get(unavailable, INTEROP_NAME("message")), get(unavailable, INTEROP_NAME("errors")));
    }
    py::object code = status_500();
    py::object name = name_with_url(text(INTEROP_NAME("Exception")), request);
    py::object message = text(INTEROP_NAME("服务器内部错误"));
    py::object error = interop::client_text(exc);
    log_full_text(text(INTEROP_NAME("Exception")), request, exc);
    co_return answer(code, name, message, error);
}

template <const char* Message>
Coro exception_http_status_handler(Args a) {
    ErrorAnswer answer;
    py::handle request = a[0], exc = a[1];
    py::object code = get(exc, INTEROP_NAME("status_code"));
    py::object name = name_with_url(text(INTEROP_NAME("HTTPException")), request);
    py::object message = text(INTEROP_NAME(Message));
    py::object error = check(PyObject_Str(exc.ptr()));
    co_return answer(code, name, message, error);
}

constexpr char kNotFound[] = "未找到";
constexpr char kMethodNotAllowed[] = "方法不允许";

// A new local coroutine function (request, exc) named like the handler it implements.
py::object local_function(const char* name, interop::Param first, interop::Param second,
                          interop::CoroImpl impl) {
    interop::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("register_exception_handlers.<locals>.") + name;
    spec.module = "varnolt_core.exception.error_mapping";
    spec.params = {std::move(first), std::move(second)};
    return interop::make_function(std::move(spec), impl);
}

py::object handler(const char* name, py::handle exc_annotation, interop::CoroImpl impl) {
    return local_function(name, arg("request").ann(globals(INTEROP_NAME("Request"))),
                          arg("exc").ann(py::reinterpret_borrow<py::object>(exc_annotation)), impl);
}

void on_exception(py::handle app, py::handle key, py::object fn) {
    interop::attr(app, "exception_handler")(key)(fn);
}

// register_exception_handlers(app)
py::object register_exception_handlers(Args& a) {
    py::handle app = a[0];

    py::object middleware =
        local_function("log_exceptions_middleware", arg("request").ann(globals(INTEROP_NAME("Request"))),
                       arg("call_next"), &log_exceptions_middleware);
    interop::attr(app, "middleware")(py::str("http"))(middleware);

    py::object varnolt = globals(INTEROP_NAME("VarnoltException"));
    on_exception(app, varnolt, handler("exception_login_handler", varnolt, &exception_login_handler));

    py::object auth = globals(INTEROP_NAME("AuthException"));
    on_exception(app, auth, handler("exception_login_handler", auth, &exception_login_handler));

    py::object request_validation = globals(INTEROP_NAME("RequestValidationError"));
    on_exception(app, request_validation,
                 handler("exception_request_validation_error_handler", request_validation,
                         &exception_request_validation_error_handler));

    py::object validation = globals(INTEROP_NAME("ValidationError"));
    on_exception(
        app, validation,
        handler("exception_validation_error_handler", validation, &exception_validation_error_handler));

    py::object http = globals(INTEROP_NAME("HTTPException"));
    on_exception(app, http, handler("exception_http_handler", http, &exception_http_handler));

    py::object integrity = globals(INTEROP_NAME("IntegrityError"));
    on_exception(app, integrity,
                 handler("exception_integrity_error_handler", integrity, &exception_integrity_error_handler));

    py::object exception_t = py::reinterpret_borrow<py::object>(PyExc_Exception);
    on_exception(app, exception_t, handler("exception_handler", exception_t, &exception_handler));

    on_exception(app, py::int_(404),
                 handler("exception_http_404_handler", http, &exception_http_status_handler<kNotFound>));
    on_exception(
        app, py::int_(405),
        handler("exception_http_405_handler", http, &exception_http_status_handler<kMethodNotAllowed>));
    return py::none();
}

}  // namespace

VARNOLT_MODULE(error_mapping, m) {
    interop::PackageImports uses({
        "varnolt_core.exception.format_valid_error",
        "varnolt_core.exception.error_types",
        "varnolt_core.utils.response_utils",
    });
    globals.bind(m);

    py::module_ fastapi = py::module_::import("fastapi");
    m.attr("FastAPI") = fastapi.attr("FastAPI");
    m.attr("HTTPException") = fastapi.attr("HTTPException");
    m.attr("Request") = fastapi.attr("Request");
    m.attr("status") = fastapi.attr("status");
    m.attr("RequestValidationError") =
        py::module_::import("fastapi.exceptions").attr("RequestValidationError");
    m.attr("ValidationError") = py::module_::import("pydantic").attr("ValidationError");
    m.attr("IntegrityError") = py::module_::import("sqlalchemy.exc").attr("IntegrityError");
    py::module_ formatters = uses("varnolt_core.exception.format_valid_error");
    m.attr("format_request_validation_error") = formatters.attr("format_request_validation_error");
    m.attr("format_pydantic_validation_error") = formatters.attr("format_pydantic_validation_error");
    py::module_ types = uses("varnolt_core.exception.error_types");
    m.attr("VarnoltException") = types.attr("VarnoltException");
    m.attr("AuthException") = types.attr("AuthException");
    g_unavailable = py::object(types.attr("ServiceUnavailableException")).release().ptr();
    py::module_ response_utils = uses("varnolt_core.utils.response_utils");
    g_response_utils = response_utils.inc_ref().ptr();
    m.attr("ResponseUtil") = response_utils.attr("ResponseUtil");
    g_shipped_error.remember(m.attr("ResponseUtil"));
    py::module_ starlette_responses = py::module_::import("starlette.responses");
    g_json_response.remember(starlette_responses.attr("JSONResponse"), starlette_responses.attr("Response"));

    interop::def(m, "register_exception_handlers", {arg("app").ann(m.attr("FastAPI"))},
                 &register_exception_handlers);
}
