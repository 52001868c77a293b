// quorvel.mod.stock.account_model.index_account: the benchmark account.
//
// `IndexAccount` turns all its cash into whole units of the run's benchmark at
// the first usable price it sees while it holds nothing, then holds. It books
// no orders, fills, dividends or splits: its listeners are the settlement, the
// pre-before-trading price refresh and its own bar and tick buyers, each put in
// front of the listeners already registered.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals global;

void init(py::object self, py::object total_cash, py::object positions, py::object backward_trade_set,
          py::object dividend_receivable) {
  // register_event keeps its default, so the base registers this class's listeners.
  global.get<"EquityAccount">().attr(qv::name<"__init__">())(self, total_cash, positions, backward_trade_set, dividend_receivable);
  qv::set<"benchmark">(self, global.get<"Environment">().attr(qv::name<"get_instance">())().attr(qv::name<"config">()).attr(qv::name<"base">()).attr(qv::name<"benchmark">()));
}

void register_event(py::object self) {
  py::object bus = global.get<"Environment">().attr(qv::name<"get_instance">())().attr(qv::name<"event_bus">());
  py::object event = global.get<"EVENT">();
  py::object prepend = qv::get<"prepend_listener">(bus);
  prepend(qv::get<"SETTLEMENT">(event), qv::get<"_on_settlement">(self));
  prepend(qv::get<"PRE_BEFORE_TRADING">(event), qv::get<"_before_trading">(self));
  prepend(qv::get<"PRE_BAR">(event), qv::get<"_on_bar">(self));
  prepend(qv::get<"TICK">(event), qv::get<"_on_tick">(self));
}

// Whole units of the benchmark for all the cash, at `price`.
void buy_benchmark(py::object self, py::object price) {
  py::object holding = qv::get<"_positions">(self).attr(qv::name<"get_or_create">())(qv::get<"benchmark">(self));
  py::object quantity = qv::to_int(py::object(qv::get<"_total_cash">(self)) / price);
  qv::set<"_quantity">(holding, quantity);
  qv::set<"_avg_price">(holding, price);
  qv::set<"_total_cash">(self, py::object(qv::get<"_total_cash">(self)) - quantity * price);
}

bool holds_anything(py::object self) { return py::len(qv::get<"_positions">(self)) != 0; }

bool usable(py::object price) { return qv::is_true(global.get<"is_valid_price">()(price)); }

void on_bar(py::object self, py::object event) {
  if (holds_anything(self)) return;
  py::object price = qv::get<"bar_dict">(event)[qv::get<"benchmark">(self)].attr(qv::name<"close">());
  if (!usable(price)) return;  // a later bar tries again
  buy_benchmark(self, price);
}

void on_tick(py::object self, py::object event) {
  if (holds_anything(self)) return;
  py::object tick = qv::get<"tick">(event);
  if (py::object(qv::get<"order_book_id">(tick)).not_equal(qv::get<"benchmark">(self))) return;
  py::object price = qv::get<"last">(tick);
  // The bar's test: a zero or missing price buys nothing and waits.
  if (!usable(price)) return;
  buy_benchmark(self, price);
}

}  // namespace

QV_MODULE(index_account, m) {
  qv::import_from(m, "tvquant.environment", "Environment");
  qv::import_from(m, "tvquant.events", "EVENT");
  qv::import_from(m, "tvquant.utils", "is_valid_price");
  // The sibling module of the same package (`.equity_account`).
  py::object equity_account = qv::import_from(m, "quorvel.mod.stock.account_model.equity_account", "EquityAccount");
  global.bind(m);

  qv::ClassBuilder(m, "IndexAccount", equity_account)
      .def("__init__", &init, py::arg("self"), py::arg("total_cash"), py::arg("positions"),
           py::arg("backward_trade_set") = py::none(), py::arg("dividend_receivable") = py::none())
      .def("register_event", &register_event, py::arg("self"))
      .def("_on_bar", &on_bar, py::arg("self"), py::arg("event"))
      .def("_on_tick", &on_tick, py::arg("self"), py::arg("event"))
      .finish();
}
