// quorvel.mod.analyser.mod: the result analyser of a back-test.
//
// `AnalyserMod` records, once a run enables it, the portfolio, every account
// and every holding after each settlement (and once before the first day),
// every fill and every order that passed creation. At tear-down it turns the
// records into the back-test result: a summary with twelve measures against
// the benchmark, and pandas tables of trades, portfolio, benchmark, plots and
// per-account values and holdings; it can pickle, report and plot it.
#include <pybind11/pybind11.h>

#include "analyser_records.hpp"
#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

QV_MODULE(mod, m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  qv::import_from(m, "tvquant.const", "EXIT_CODE");
  py::object account_types = qv::import_from(m, "tvquant.const", "DEFAULT_ACCOUNT_TYPE");
  qv::import_from(m, "tvquant.events", "EVENT");
  py::object abstract_mod = qv::import_from(m, "tvquant.interface", "AbstractMod");
  qv::import_from(m, "quorvel.mod.talvo.modules.zqcelery_utils.portfolio_helpers", "get_perf_gauge");
  analyser::globals.bind(m);

  py::dict account_fields;
  account_fields[account_types.attr("STOCK").attr("name")] = py::list(py::make_tuple("dividend_receivable"));
  account_fields[account_types.attr("FUTURE").attr("name")] =
      py::list(py::make_tuple("holding_pnl", "realized_pnl", "daily_pnl", "margin"));

  using namespace analyser;
  qv::ClassBuilder(m, "AnalyserMod", abstract_mod)
      .attr("ACCOUNT_FIELDS_MAP", account_fields)
      .def("__init__", &init, py::arg("self"))
      .def("start_up", &start_up, py::arg("self"), py::arg("env"), py::arg("mod_config"))
      .def("_process_init", &process_init, py::arg("self"), py::arg("event"))
      .def("_collect_daily", &collect_daily, py::arg("self"), py::arg("event"), py::arg("date") = py::none())
      .def("_collect_trade", &collect_trade, py::arg("self"), py::arg("event"))
      .def("_collect_order", &collect_order, py::arg("self"), py::arg("event"))
      .def("_symbol", &symbol, py::arg("self"), py::arg("order_book_id"))
      .def_staticmethod("_safe_convert", &safe_convert, py::arg("value"), py::arg("ndigits") = 4)
      .def("_to_portfolio_record", &portfolio_record, py::arg("self"), py::arg("date"), py::arg("portfolio"))
      .def("_to_account_record", &account_record, py::arg("self"), py::arg("date"), py::arg("account"))
      .def("_to_position_record", &position_records, py::arg("self"), py::arg("date"), py::arg("order_book_id"),
           py::arg("position"))
      .def("_to_trade_record", &trade_record, py::arg("self"), py::arg("trade"))
      .def("tear_down", &tear_down, py::arg("self"), py::arg("code"), py::arg("exception") = py::none())
      .finish();
}
