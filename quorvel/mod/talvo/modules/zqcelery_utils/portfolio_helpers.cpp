// quorvel.mod.talvo.modules.zqcelery_utils.portfolio_helpers: the measure
// object for a run's market. Every market, the futures ones included, is
// measured with the stock-data class.
#include <pybind11/pybind11.h>

#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals globals;

// A new, unloaded measure object; a market outside the table is a KeyError.
py::object get_perf_gauge(py::object market) { return globals.get<"Market_Perf_Gauge">()[market](); }

}  // namespace

QV_MODULE(portfolio_helpers, m) {
  py::object stock_gauge =
      qv::import_from(m, "quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV", "PerfGaugeSTOCK");
  py::dict markets;
  markets[py::none()] = stock_gauge;
  for (const char* market : {"STOCK", "FUTURES", "STKFUS"}) markets[market] = stock_gauge;
  m.attr("Market_Perf_Gauge") = markets;
  globals.bind(m);
  qv::def_function(m, "get_perf_gauge", &get_perf_gauge, {{"market", py::str("STOCK")}});
}
