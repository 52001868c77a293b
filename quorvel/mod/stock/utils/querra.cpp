// quorvel.mod.stock.utils.querra: the client of the remote stock-screen
// service. A question text and a date range go out as one GET; the JSON answer
// comes back as stock pools, a dictionary from the service's keys to lists of
// code texts.
//
// A failed attempt (no connection, an error status, an unreadable or refused
// answer) is a warning in the user's run log and is tried once more after a
// pause; when both attempts fail the caller gets an empty dictionary of its
// own, so filling it never leaks into a later failure.
#include <pybind11/pybind11.h>

#include <vector>

#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

const char* const kModule = "quorvel.mod.stock.utils.querra";
const char* const kFailed = "初始化querra股票池失败.";
const char* const kRefused = "初始化querra股票池失败: %s.";
constexpr int kTimeoutSeconds = 8;

qv::ModuleGlobals globals;

void warn(py::handle text) { qv::call_method<"warn">(globals.get<"log">(), text); }

void init(py::object self, py::object version) {
  qv::set<"version">(self, qv::is_true(version) ? version : py::str(""));
}

// The answer's pools: each true value stripped of its outer commas and split
// at the others (pieces kept as written), each false value an empty list.
py::dict stock_pools(py::handle result) {
  py::dict pools;
  for (py::handle entry : qv::call_method<"items">(result)) {
    std::vector<py::object> pair = qv::unpack(entry, 2);
    pools[pair[0]] = qv::is_true(pair[1]) ? qv::call_method<"split">(qv::call_method<"strip">(pair[1], ","), ",")
                                          : py::list();
  }
  return pools;
}

// A refusal names the service's message in its text form ("None" without one).
py::object refusal_text(py::handle answer) {
  py::object message = qv::call_method<"get">(answer, "status_msg");
  return qv::checked(PyUnicode_Format(py::str(kRefused).ptr(), py::make_tuple(message).ptr()));
}

// The pools of one answer, or None after a warning.
py::object read_answer(py::handle response) {
  py::object status = qv::get<"status_code">(response);
  if (!qv::equals(status, py::int_(200)))
    qv::raise_instance(globals.get<"ContactServerError">()(py::arg("code") = status));
  py::object body = qv::call_method<"strip">(qv::call_method<"decode">(qv::get<"content">(response), "utf-8"));
  py::object answer = qv::call_method<"loads">(globals.get<"json">(), body);
  // Host equality: 0 and 0.0 are success, the text "0" is not.
  if (qv::equals(qv::call_method<"get">(answer, "status_code", -1), py::int_(0)))
    return stock_pools(qv::call_method<"get">(answer, "result", py::dict()));
  warn(refusal_text(answer));
  return py::none();
}

// One attempt. The service's address is read now, so a changed setting
// counts from the next attempt on.
py::object ask_once(py::object self, py::object question_str, py::object start_dt, py::object end_dt) {
  try {
    py::dict params;
    params["query"] = question_str;
    params["startDate"] = qv::call_method<"strftime">(start_dt, "%Y%m%d");
    params["endDate"] = qv::call_method<"strftime">(end_dt, "%Y%m%d");
    params["parserVersion"] = qv::get<"version">(self);
    py::object url = qv::get<"QUERRA_URL">(globals.get<"setting">());
    py::object response =
        qv::attr(globals.get<"requests">(), "get")(url, py::arg("params") = params, py::arg("timeout") = kTimeoutSeconds);
    return read_answer(response);
  } catch (py::error_already_set& error) {
    // Interruptions and exits are not failures of the service: they leave.
    if (!qv::is_ordinary(error)) throw;
  }
  warn(py::str(kFailed));
  return py::none();
}

// `question`: one attempt retried once by `retry_on_result`, which answers
// None when both fail; that None becomes a new empty dictionary.
py::object make_question() {
  py::object attempt = qv::make_function(
      py::cpp_function(&ask_once, py::arg("self"), py::arg("question_str"), py::arg("start_dt"), py::arg("end_dt")),
      {"question", "Querra.question", kModule});
  py::object retried = globals.get<"retry_on_result">()(py::arg("except_result") = py::none(), py::arg("tries") = 2,
                                                         py::arg("logger") = globals.get<"log">())(attempt);
  return qv::wraps(
      retried,
      [retried](py::args args, py::kwargs kwargs) -> py::object {
        py::object pools = retried(*args, **kwargs);
        if (pools.is_none()) return py::dict();
        return pools;
      },
      {"question", "Querra.question", kModule});
}

}  // namespace

QV_MODULE(querra, m) {
  m.attr("json") = py::module_::import("json");
  m.attr("requests") = py::module_::import("requests");
  m.attr("setting") = py::module_::import("quorvel.mod.talvo.setting");
  qv::import_from(m, "quorvel.mod.talvo.utils.deco_utils", "retry_on_result");
  qv::import_from(m, "quorvel.mod.talvo.errors", "ContactServerError");
  qv::import_from(m, "quorvel.mod.talvo.utils.recorder", "log");
  globals.bind(m);

  qv::ClassBuilder(m, "Querra", py::module_::import("builtins").attr(qv::name<"object">()))
      .def("__init__", &init, py::arg("self"), py::arg("version") = py::none())
      .attr("question", make_question())
      .finish();
}
