// quorvel.mod.talvo.modules.zqcelery_utils.PerfGaugeTV: the measure object of
// a stock-market run.
//
// `PerfGaugeSTOCK` is `PerfGauge` with its benchmark closes and trading days
// taken from the local stock data (the study interface's `get_price_stock`
// and the stock calendar) instead of the remote research interface, with
// forward-adjusted prices.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals globals;

void init(py::object self) {
  globals.get<"PerfGauge">().attr("__init__")(self);
  self.attr("hq_api") = globals.get<"get_price_stock">();
  self.attr("fq") = py::str("pre");
}

py::object get_index_price(py::object self, py::object symbol, py::object start_date, py::object end_date) {
  py::list codes;
  codes.append(symbol);
  py::list fields;
  fields.append("close");
  py::object prices = self.attr("hq_api")(codes, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
                                          py::arg("fields") = fields, py::arg("fq") = self.attr("fq"));
  py::object frame = prices[symbol];
  if (qv::is_true(frame.attr("empty"))) return globals.get<"pd">().attr("Series")();
  return frame[py::str("close")];
}

py::object get_all_trade_days(py::object self) { return globals.get<"getAllTradeDays">()("STOCK"); }

}  // namespace

QV_MODULE(PerfGaugeTV, m) {
  m.attr("pd") = py::module_::import("pandas");
  py::object perf_gauge =
      qv::import_from(m, "quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge", "PerfGauge");
  qv::import_from(m, "quorvel.mod.talvo.modules.zqcelery_utils.cal_helpers", "getAllTradeDays");
  qv::import_from(m, "quorvel.mod.stock.study_api", "get_price_stock");
  globals.bind(m);

  qv::ClassBuilder(m, "PerfGaugeSTOCK", perf_gauge)
      .def("__init__", &init, py::arg("self"))
      .def("get_index_price", &get_index_price, py::arg("self"), py::arg("symbol"), py::arg("start_date"),
           py::arg("end_date"))
      .def("get_all_trade_days", &get_all_trade_days, py::arg("self"))
      .finish();
}
