// quorvel.mod.stock.bar: the bar view of one instrument at one time
// (BarObject), the names and the shared record of an empty bar (NAMES,
// NANDict), and the bar map handed to strategies (BarMap).
#include <pybind11/pybind11.h>

#include <memory>

#include "bar_parts.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

QV_MODULE(bar, m) {
  py::module_ numpy = py::module_::import("numpy");
  py::module_::import("pandas");
  py::module_::import("six");
  py::module_::import("tvquant.environment");
  py::module_ engine_const = py::module_::import("tvquant.const");
  py::object execution_context = qv::lookup("tvquant.execution_context", "ExecutionContext");
  py::module_ model = py::module_::import("quorvel.mod.stock.model");

  py::list names;
  for (const char* name : {"open", "close", "low", "high", "settle", "high_limit", "low_limit", "volume", "turnover",
                           "discount_rate", "acc_net_value", "unit_net_value", "open_interest", "basis_spread",
                           "prev_settle", "datetime"})
    names.append(py::str(name));
  m.attr("NAMES") = names;

  // One dictionary shared by every empty bar; nothing in the system writes to it.
  py::dict nan_dict;
  for (py::handle name : names) nan_dict[name] = numpy.attr("nan");
  m.attr("NANDict") = nan_dict;

  auto imports = std::make_shared<bar::Imports>();
  imports->nan_dict = nan_dict;
  imports->bar_status = engine_const.attr("BAR_STATUS");
  imports->paper_trading = engine_const.attr("RUN_TYPE").attr("PAPER_TRADING");
  imports->before_trading_phase = engine_const.attr("EXECUTION_PHASE").attr("BEFORE_TRADING");
  imports->execution_context = execution_context;
  imports->equity_kinds = model.attr("INST_TYPE_IN_EQUITY_ACCOUNT");
  imports->future_kinds = model.attr("INST_TYPE_IN_FUTURE_ACCOUNT");
  imports->option_kinds = model.attr("INST_TYPE_IN_OPTION_ACCOUNT");
  imports->numpy_isnan = numpy.attr("isnan");
  imports->numpy_dot = numpy.attr("dot");

  py::object bar_object = bar::define_bar_object(m, imports);
  bar::define_bar_map(m, bar_object, nan_dict);
}
