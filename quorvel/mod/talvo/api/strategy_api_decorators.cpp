// export_as_api and the resume-mode guards.
//
// A guarded function looks at the run it is called in, each time: the same
// decorated function does nothing in a resumed run (one that continues from
// persisted state, as live and paper runs do) and runs in a back-test, or the
// other way round.
#include <pybind11/pybind11.h>

#include <string>

#include "qv/arguments.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "strategy_api_parts.hpp"

namespace strategy_api {
namespace {

bool resumed() {
  py::object base = qv::get<"base">(qv::get<"config">(current_environment()));
  return qv::is_true(qv::get<"resume_mode">(base));
}

// A wrapper of `func` that calls it only when the run's resume mode is
// `runs_when_resumed`, and otherwise hands the arguments to `noop`
// unexamined and answers None.
py::object guard(py::object func, bool runs_when_resumed, const char* inner_name, const char* factory) {
  auto call = [func, runs_when_resumed](py::args args, py::kwargs kwargs) -> py::object {
    if (resumed() == runs_when_resumed) return func(*args, **kwargs);
    globals.get<"noop">()(*args, **kwargs);
    return py::none();
  };
  return qv::wraps(func, call, {inner_name, std::string(factory) + ".<locals>." + inner_name, kModule});
}

py::object resume_mode_noeffect(py::object func) {
  return guard(func, false, "resume_func", "resume_mode_noeffect");
}

py::object backtest_mode_noeffect(py::object func) {
  return guard(func, true, "handle_func", "backtest_mode_noeffect");
}

py::object export_as_api(py::object func) {
  qv::call_method<"append">(globals.get<"__all__">(), qv::get<"__name__">(func));
  return globals.get<"decorate_api_exc">()(func);
}

}  // namespace

void add_decorators(py::module_& m) {
  qv::def_function(m, "export_as_api", &export_as_api, {{"func"}});
  m.def("noop", [](py::args, py::kwargs) {});
  qv::def_function(m, "resume_mode_noeffect", &resume_mode_noeffect, {{"func"}});
  qv::def_function(m, "backtest_mode_noeffect", &backtest_mode_noeffect, {{"func"}});
}

}  // namespace strategy_api
