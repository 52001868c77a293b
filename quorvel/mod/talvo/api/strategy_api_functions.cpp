// enable_profile, set_benchmark, record and record_json: what a strategy asks
// of its run beyond the engine's own API.
#include <pybind11/pybind11.h>

#include <vector>

#include "qv/arguments.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "qv/thread_end.hpp"
#include "strategy_api_parts.hpp"

namespace strategy_api {
namespace {

constexpr const char* kNotAList = "enable_profile 参数不是 list() 类型";

py::object config_section(py::handle env, bool extra) {
  py::object config = qv::get<"config">(env);
  return extra ? qv::get<"extra">(config) : qv::get<"base">(config);
}

// A module function named `name` whose arguments are bound as `def
// name(<parameters>)` binds them, with the host's texts for a call that does
// not fit; `defaults` are its `__defaults__`.
template <typename Body>
py::object python_function(const char* name, std::vector<qv::Parameter> parameters, Body body,
                           py::object defaults = py::object()) {
  auto call = [name, parameters, body](py::args args, py::kwargs kwargs) -> py::object {
    return body(qv::bind_arguments(name, parameters, args, kwargs));
  };
  return qv::make_function_wrapper(call, {name, "", kModule, py::none(), defaults, qv::shown_parameters(parameters)});
}

// A function taking keywords only, `def name(**kwargs)`: a positional
// argument fails as the host fails it.
template <typename Body>
py::object keywords_function(const char* name, Body body) {
  auto call = [name, body](py::args args, py::kwargs kwargs) -> py::object {
    qv::bind_arguments(name, {}, args, py::kwargs());
    body(kwargs);
    return py::none();
  };
  return qv::make_function_wrapper(
      call, {name, "", kModule, py::none(), py::object(), qv::ShownParameters{{"kwargs", qv::ShownParameter::Kind::var_keyword}}});
}

// A list that is not one is refused the way the user log reports a fault:
// `log.error` runs as inside `except TypeError:`, with a TypeError carrying
// the message being handled, so the log may take it up (and raise it again);
// the call ends in that TypeError either way, whatever the log's settings.
[[noreturn]] void refuse_profile_list() {
  py::str message(kNotAList);
  py::object error = py::reinterpret_borrow<py::object>(PyExc_TypeError)(message);
  PyObject* outer = PyErr_GetHandledException();  // new reference, or None
  // Chained to what the caller is handling, as a `raise` inside its handler would be.
  if (outer != nullptr && outer != Py_None) PyException_SetContext(error.ptr(), Py_NewRef(outer));
  PyErr_SetHandledException(error.ptr());
  try {
    globals.get<"log">().attr(qv::name<"error">())(message);
  } catch (qv::ThreadEnd&) {
    qv::on_thread_end();  // the state of a host that is gone is not touched
  } catch (...) {
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    throw;
  }
  PyErr_SetHandledException(outer);
  Py_XDECREF(outer);
  qv::raise_instance(error);
}

py::object enable_profile(py::object func_list) {
  if (!PyList_Check(func_list.ptr())) refuse_profile_list();  // a list subclass counts as a list
  // The environment is asked once per field, as each assignment reads it.
  qv::set<"enable_profiler">(config_section(current_environment(), true), py::bool_(true));
  qv::set<"profiler_functions">(config_section(current_environment(), true), func_list);  // the list itself
  return py::none();
}

py::object set_benchmark(py::object order_book_id) {
  py::object checker = globals.get<"verify_that">()("order_book_id");
  qv::call_method<"_is_valid_instrument">(checker, "set_benchmark", order_book_id);  // raises for an unknown code
  qv::set<"benchmark">(config_section(current_environment(), false), order_book_id);
  globals.get<"in_log">().attr(qv::name<"info">())(order_book_id, py::arg("type") = "BENCHMARK");
  return py::none();
}

// Values recorded for the run's output; nothing at all outside a run. The
// first record of a run keeps the call's own keyword dictionary.
void record(py::kwargs kwargs) {
  py::object env = qv::get<"_env">(globals.get<"Environment">());
  if (!qv::is_true(env)) return;
  py::object recorded = qv::get<"record_dict">(env);
  if (qv::is_true(recorded))
    qv::call_method<"update">(recorded, kwargs);
  else
    qv::set<"record_dict">(env, kwargs);
}

// Every value is first written as JSON text, so nothing is recorded when one
// cannot be; then the exported `record` (through its engine wrapper) keeps them.
void record_json(py::kwargs kwargs) {
  py::object dumps = qv::get<"dumps">(globals.get<"json">());
  for (py::handle key : py::list(kwargs)) kwargs[key] = dumps(kwargs[key]);
  globals.get<"record">()(**kwargs);
}

}  // namespace

void add_strategy_functions(py::module_& m) {
  // One list made now, the default of every call that gives none.
  py::list default_functions;
  py::object profile = python_function(
      "enable_profile", {{"func_list", default_functions}},
      [](const std::vector<py::object>& values) { return enable_profile(values[0]); },
      py::make_tuple(default_functions));
  m.attr("enable_profile") = globals.get<"resume_mode_noeffect">()(profile);

  // Outermost first: the engine's exception wrapper, its phase check, then
  // the resume-mode guard.
  py::object benchmark = python_function("set_benchmark", {{"order_book_id"}},
                                         [](const std::vector<py::object>& values) { return set_benchmark(values[0]); });
  py::object init_phase = qv::get<"ON_INIT">(globals.get<"EXECUTION_PHASE">());
  py::object only_in_init = qv::call_method<"enforce_phase">(globals.get<"ExecutionContext">(), init_phase);
  benchmark = only_in_init(globals.get<"resume_mode_noeffect">()(benchmark));
  m.attr("set_benchmark") = globals.get<"export_as_api">()(benchmark);

  m.attr("record") = globals.get<"export_as_api">()(keywords_function("record", &record));
  m.attr("record_json") = globals.get<"export_as_api">()(keywords_function("record_json", &record_json));
}

}  // namespace strategy_api
