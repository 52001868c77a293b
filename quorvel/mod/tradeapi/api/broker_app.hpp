// quorvel.mod.tradeapi.api.broker_app, shared between its source files.
#pragma once
#include <pybind11/pybind11.h>

#include "broker_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/module_globals.hpp"

namespace broker_app {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.tradeapi.api.broker_app";

// The module's names (imports, tables, `NameDict`, the loggers), read when a
// method runs, so a test that replaces one is seen.
extern qv::ModuleGlobals globals;

// `rate_limit(calls, period, raise_message)` applied to `operation`.
py::object limited(py::object operation, py::object calls, py::object period, py::object raise_message);

// `TradeAPI`, its members defined by the source files of each part, in the
// order the class lists them.
py::object make_trade_api(py::module_& m, py::object sides, py::object market, py::object price_types);
void define_list_queries(qv::ClassBuilder& trade_api);
void define_order_push(qv::ClassBuilder& trade_api);

}  // namespace broker_app
