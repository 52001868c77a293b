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
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

// The module object, borrowed for the life of the process.
PyObject* module_object = nullptr;

py::object global(const char* name) { return py::reinterpret_borrow<py::object>(module_object).attr(name); }

void init(py::object self, py::object total_cash, py::object positions, py::object backward_trade_set,
          py::object dividend_receivable) {
  // register_event keeps its default, so the base registers this class's listeners.
  global("EquityAccount").attr("__init__")(self, total_cash, positions, backward_trade_set, dividend_receivable);
  self.attr("benchmark") = global("Environment").attr("get_instance")().attr("config").attr("base").attr("benchmark");
}

void register_event(py::object self) {
  py::object bus = global("Environment").attr("get_instance")().attr("event_bus");
  py::object event = global("EVENT");
  py::object prepend = bus.attr("prepend_listener");
  prepend(event.attr("SETTLEMENT"), self.attr("_on_settlement"));
  prepend(event.attr("PRE_BEFORE_TRADING"), self.attr("_before_trading"));
  prepend(event.attr("PRE_BAR"), self.attr("_on_bar"));
  prepend(event.attr("TICK"), self.attr("_on_tick"));
}

// Whole units of the benchmark for all the cash, at `price`.
void buy_benchmark(py::object self, py::object price) {
  py::object holding = self.attr("_positions").attr("get_or_create")(self.attr("benchmark"));
  py::object quantity = py::int_(py::object(self.attr("_total_cash")) / price);
  holding.attr("_quantity") = quantity;
  holding.attr("_avg_price") = price;
  self.attr("_total_cash") = py::object(self.attr("_total_cash")) - quantity * price;
}

bool holds_anything(py::object self) { return py::len(self.attr("_positions")) != 0; }

bool usable(py::object price) {
  const int valid = PyObject_IsTrue(global("is_valid_price")(price).ptr());
  if (valid < 0) throw py::error_already_set();
  return valid != 0;
}

void on_bar(py::object self, py::object event) {
  if (holds_anything(self)) return;
  py::object price = event.attr("bar_dict")[self.attr("benchmark")].attr("close");
  if (!usable(price)) return;  // a later bar tries again
  buy_benchmark(self, price);
}

void on_tick(py::object self, py::object event) {
  if (holds_anything(self)) return;
  py::object tick = event.attr("tick");
  if (py::object(tick.attr("order_book_id")).not_equal(self.attr("benchmark"))) return;
  py::object price = tick.attr("last");
  // The bar's test: a zero or missing price buys nothing and waits.
  if (!usable(price)) return;
  buy_benchmark(self, price);
}

}  // namespace

QV_MODULE(index_account, m) {
  m.attr("Environment") = qv::lookup("tvquant.environment", "Environment");
  m.attr("EVENT") = qv::lookup("tvquant.events", "EVENT");
  m.attr("is_valid_price") = qv::lookup("tvquant.utils", "is_valid_price");
  py::object equity_account = qv::lookup("quorvel.mod.stock.account_model.equity_account", "EquityAccount");
  m.attr("EquityAccount") = equity_account;
  module_object = m.inc_ref().ptr();

  qv::ClassBuilder(m, "IndexAccount", equity_account)
      .def("__init__", &init, py::arg("self"), py::arg("total_cash"), py::arg("positions"),
           py::arg("backward_trade_set") = py::none(), py::arg("dividend_receivable") = py::none())
      .def("register_event", &register_event, py::arg("self"))
      .def("_on_bar", &on_bar, py::arg("self"), py::arg("event"))
      .def("_on_tick", &on_tick, py::arg("self"), py::arg("event"))
      .finish();
}
