// The pieces of quorvel.mod.stock.bar: the bar view and the bar map are built
// in their own files from what the module body imports once.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

namespace bar {
namespace py = pybind11;

// The engine and package names the module imports when it is loaded.
struct Imports {
  py::object nan_dict;               // NANDict, the record of every empty bar
  py::object bar_status;             // tvquant.const.BAR_STATUS
  py::object paper_trading;          // tvquant.const.RUN_TYPE.PAPER_TRADING
  py::object before_trading_phase;   // tvquant.const.EXECUTION_PHASE.BEFORE_TRADING
  py::object execution_context;      // tvquant.execution_context.ExecutionContext
  py::object equity_kinds;           // INST_TYPE_IN_EQUITY_ACCOUNT
  py::object future_kinds;           // INST_TYPE_IN_FUTURE_ACCOUNT
  py::object option_kinds;           // INST_TYPE_IN_OPTION_ACCOUNT
  py::object numpy_isnan;
  py::object numpy_dot;
};

using SharedImports = std::shared_ptr<const Imports>;

// The running environment, through the module's own `Environment` (read at
// each call, as the module's functions read their globals).
py::object environment();

// Creates BarObject in `module` and returns it.
py::object define_bar_object(py::module_ module, SharedImports imports);

// Creates BarMap in `module`; it builds empty bars with `bar_object`.
py::object define_bar_map(py::module_ module, py::object bar_object, py::object nan_dict);

}  // namespace bar
