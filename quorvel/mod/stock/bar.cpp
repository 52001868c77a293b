// quorvel.mod.stock.bar: the bar view of one instrument at one time
// (BarObject), the names and the shared record of an empty bar (NAMES,
// NANDict), and the bar map handed to strategies (BarMap).
#include <pybind11/pybind11.h>

#include <memory>

#include "bar_parts.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace bar {

// Looks up Environment in this module's attributes at call time, so a replaced attribute is seen.
// The Imports values are instead captured once when the module loads.
py::object environment() {
  return qv::call_method<"get_instance">(qv::global<"quorvel.mod.stock.bar", "Environment">());
}

}  // namespace bar

// The imported names are bound as module attributes before the classes are defined, which lets
// code that reads module globals find them.
QV_MODULE(bar, m) {
  py::module_ numpy = py::module_::import("numpy");
  m.attr(qv::name<"numpy">()) = numpy;
  m.attr(qv::name<"pandas">()) = py::module_::import("pandas");
  m.attr(qv::name<"six">()) = py::module_::import("six");
  qv::import_from(m, "tvquant.environment", "Environment");
  py::object run_type = qv::import_from(m, "tvquant.const", "RUN_TYPE");
  py::object execution_phase = qv::import_from(m, "tvquant.const", "EXECUTION_PHASE");
  py::object bar_status = qv::import_from(m, "tvquant.const", "BAR_STATUS");
  py::object execution_context = qv::import_from(m, "tvquant.execution_context", "ExecutionContext");
  py::object equity_kinds = qv::import_from(m, "quorvel.mod.stock.model", "INST_TYPE_IN_EQUITY_ACCOUNT");
  py::object future_kinds = qv::import_from(m, "quorvel.mod.stock.model", "INST_TYPE_IN_FUTURE_ACCOUNT");
  py::object option_kinds = qv::import_from(m, "quorvel.mod.stock.model", "INST_TYPE_IN_OPTION_ACCOUNT");

  // The fixed field order of a bar. The same list fills NANDict and is exported as NAMES.
  py::list names;
  for (const char* name : {"open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                           "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                           "prev_settle", "datetime"})
    names.append(py::str(name));
  m.attr(qv::name<"NAMES">()) = names;

  // One dictionary shared by every empty bar; nothing in the system writes to it.
  py::dict nan_dict;
  // Every field maps to the same numpy.nan object.
  for (py::handle name : names) nan_dict[name] = qv::get<"nan">(numpy);
  m.attr(qv::name<"NANDict">()) = nan_dict;

  auto imports = std::make_shared<bar::Imports>();
  imports->nan_dict = nan_dict;
  imports->bar_status = bar_status;
  // Single enum members are captured here, so the bar code compares against fixed objects rather
  // than looking the enums up again.
  imports->paper_trading = qv::get<"PAPER_TRADING">(run_type);
  imports->before_trading_phase = qv::get<"BEFORE_TRADING">(execution_phase);
  imports->execution_context = execution_context;
  imports->equity_kinds = equity_kinds;
  imports->future_kinds = future_kinds;
  imports->option_kinds = option_kinds;
  imports->numpy_isnan = qv::get<"isnan">(numpy);
  imports->numpy_dot = qv::get<"dot">(numpy);

  // BarObject is defined first because the bar map is built around its class, and NANDict is
  // handed along for empty bars.
  py::object bar_object = bar::define_bar_object(m, imports);
  bar::define_bar_map(m, bar_object, nan_dict);
}
