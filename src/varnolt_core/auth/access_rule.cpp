// varnolt_core.auth.access_rule: the access rule a guarded router keeps per guarded route.
//
// AccessRule is a standard data class (made by `dataclasses.dataclass` over a class built
// here), so it has the generated constructor, repr and equality, and is unhashable. The
// path conversion is its static operation; every route's pattern is compiled once, when
// the route is declared, and requests only search it.
#include <interop/interop.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

// The two rewrite steps, compiled at import and kept for the process (never released, so
// nothing of them runs after interpreter shutdown).
PyObject* g_converter = nullptr;  // {name:converter} -> {name}
PyObject* g_parameter = nullptr;  // {name} -> (?P<name>[^/]+)
PyObject* g_compile = nullptr;    // re.compile

PyObject* compile_kept(py::handle compile, const char* pattern) {
    py::object compiled = interop::call(compile, py::str(pattern));
    return compiled.release().ptr();
}

// convert_path_to_regex(path): the template with converter suffixes dropped and each
// parameter turned into a named group of one path segment, anchored at the end only.
py::object convert_path_to_regex(Args& a) {
    py::object bare = interop::call_method(g_converter, INTEROP_NAME("sub"), INTEROP_NAME("{\\1}"), a[0]);
    py::object grouped =
        interop::call_method(g_parameter, INTEROP_NAME("sub"), INTEROP_NAME("(?P<\\1>[^/]+)"), bare);
    PyObject* anchored = PyUnicode_Concat(grouped.ptr(), INTEROP_NAME("$"));
    if (anchored == nullptr) throw py::error_already_set();
    py::object text = py::reinterpret_steal<py::object>(anchored);
    return interop::call(g_compile, text);
}

const char* kAccessRuleDoc =
    "表示一条数据权限控制规则。\n"
    "\n"
    "Attributes:\n"
    "    method (str): HTTP 方法，如 'GET', 'POST' 等。\n"
    "    pattern (Pattern): 编译后的正则表达式，用于匹配请求路径。\n"
    "    data_role (str): Casbin 中的角色标识（如 'admin', 'user'）。\n"
    "    data_act (str): 操作行为（如 'read', 'write'）。\n"
    "    data_obj (str): 数据对象类型（如 'order', 'user_profile'）。\n";

const char* kConvertDoc =
    "将 FastAPI 路径模板转换为用于精确结尾匹配的正则表达式。\n"
    "\n"
    "转换规则:\n"
    "    1. 去掉路径参数的转换器后缀: {name:converter} -> {name}（如 {user_id:int}、{file:path}）。\n"
    "    2. 每个路径参数 {name} 变为命名分组 (?P<name>[^/]+)，只匹配一个非空路径段。\n"
    "    3. 末尾追加 \"$\"，只锚定结尾（前面不加 \"^\"），因此挂载前缀下的请求路径同样匹配。\n"
    "    模板中的其他字符不做转义，保留其正则含义。\n"
    "\n"
    "Args:\n"
    "    path (str): FastAPI 路径模板。\n"
    "\n"
    "Returns:\n"
    "    Pattern: 编译后的正则表达式。\n"
    "\n"
    "Examples:\n"
    "    \"/users/{user_id:int}\" -> \"/users/(?P<user_id>[^/]+)$\"\n"
    "    \"/orders/{order_id}\" -> \"/orders/(?P<order_id>[^/]+)$\"\n";

}  // namespace

VARNOLT_MODULE(access_rule, m) {
    py::module_ re = py::module_::import("re");
    py::object dataclass = py::module_::import("dataclasses").attr("dataclass");
    py::object Pattern = py::module_::import("typing").attr("Pattern");
    m.attr("re") = re;
    m.attr("dataclass") = dataclass;
    m.attr("Pattern") = Pattern;

    py::object compile = re.attr("compile");
    g_compile = py::object(compile).release().ptr();
    g_converter = compile_kept(compile, "\\{(\\w+):[^}]+}");
    g_parameter = compile_kept(compile, "\\{(\\w+)}");

    py::object text = py::module_::import("builtins").attr("str");
    py::dict annotations;
    annotations["method"] = text;
    annotations["pattern"] = Pattern;
    annotations["data_role"] = text;
    annotations["data_act"] = text;
    annotations["data_obj"] = text;

    interop::ClassBuilder c(m, "AccessRule", kAccessRuleDoc);
    c.attr("__annotations__", annotations);
    c.staticmethod("convert_path_to_regex",
                   {arg("path").str().ann(text)}, convert_path_to_regex, kConvertDoc);
    py::object cls = c.build();
    m.attr("AccessRule") = dataclass(cls);
}
