// varnolt_core.utils.answer_json: the JSON text of the service's answers.
//
// encode(value, default, raw=None) writes `value` as the UTF-8 JSON text that
// json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(",", ":"),
// default=default) gives, except that decimals keep their own digits (as JSON numbers), NaN
// and infinite floats are written as null (such decimals as their text, "NaN"), and nesting
// costs no native stack, so a tree of any depth can be answered. Instances of exactly `raw` (a bytes subclass) are JSON text
// written already and are copied as they are; any other byte string is written as its
// standard base64 text. The rules are those of interop/json_writer.hpp.
#include <interop/interop.hpp>
#include <interop/json_writer.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

py::object encode(Args& a) { return interop::json_answer(a[0], a[1], a[2]); }

}  // namespace

VARNOLT_MODULE(answer_json, m) {
    interop::def(m, "encode", {arg("value"), arg("default"), arg("raw").def(py::none())}, encode,
                 "The UTF-8 JSON text of an answer: json.dumps' compact text without ASCII escapes, "
                 "with decimals written as their own digits (a NaN or infinite one as its text), NaN and "
                 "infinite floats as null, and no limit "
                 "on nesting, and byte strings as their standard base64 text. `default` makes plain what "
                 "the writer does not know; instances of exactly `raw` are JSON text copied as they are.");
}
