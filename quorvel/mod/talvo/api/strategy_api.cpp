// quorvel.mod.talvo.api.strategy_api: the strategy's own functions beside the
// engine's: the benchmark, recorded values and line profiling, with the
// decorators that export a function to the user API and that make one do
// nothing in a resumed run (or only in one).
//
// Nothing is kept here but the export list: every call reads the engine's
// current run environment afresh.
#include <pybind11/pybind11.h>

#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "strategy_api_parts.hpp"

namespace py = pybind11;

namespace strategy_api {

qv::ModuleGlobals globals;

py::object current_environment() {
  return globals.get<"Environment">().attr(qv::name<"get_instance">())();
}

}  // namespace strategy_api

QV_MODULE(strategy_api, m) {
  m.attr(qv::name<"json">()) = py::module_::import("json");
  qv::import_from(m, "functools", "wraps");
  qv::import_from(m, "tvquant.api.api_base", "decorate_api_exc");
  qv::import_from(m, "tvquant.const", "EXECUTION_PHASE");
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "tvquant.execution_context", "ExecutionContext");
  qv::import_from(m, "tvquant.utils.arg_checker", "verify_that");
  qv::import_from(m, "quorvel.mod.talvo.utils.recorder", "log");
  qv::import_from(m, "quorvel.mod.talvo.utils.recorder", "in_log");
  strategy_api::globals.bind(m);

  // enable_profile is listed from the start; export_as_api appends the others
  // as it decorates them.
  py::list all;
  all.append("enable_profile");
  m.attr(qv::name<"__all__">()) = all;

  strategy_api::add_decorators(m);
  strategy_api::add_strategy_functions(m);
}
