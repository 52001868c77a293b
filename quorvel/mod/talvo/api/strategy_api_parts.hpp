// The parts of quorvel.mod.talvo.api.strategy_api kept in their own files:
// the decorators (export and resume-mode guards) and the strategy functions.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/module_globals.hpp"

namespace strategy_api {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.talvo.api.strategy_api";

// The module's names (the engine's, the run loggers, `__all__`, its own
// decorators), read when a function runs, as a Python function resolves its
// globals: a test or a caller that replaces one on the module is seen.
extern qv::ModuleGlobals globals;

// `Environment.get_instance()`, through the module's `Environment`.
py::object current_environment();

// export_as_api, noop, resume_mode_noeffect and backtest_mode_noeffect.
void add_decorators(py::module_& m);

// enable_profile, set_benchmark, record and record_json, each decorated as it
// is bound, so `__all__` grows in this order.
void add_strategy_functions(py::module_& m);

}  // namespace strategy_api
