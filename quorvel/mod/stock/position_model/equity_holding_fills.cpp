// EquityHolding: fills, end-of-day settlement, the frozen quantity and the
// account type.
#include <pybind11/pybind11.h>

#include "equity_holding_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"

namespace equity_holding {
namespace {

// A buy folds its cost into the average price and, under T+1, locks the
// bought units until the next settlement (convertible bonds trade T+0).
void apply_buy(py::object self, const py::object& quantity, const py::object& price, const py::object& cost,
               const Imports& imports) {
  const qv::Number held = qv::Number::from(qv::get<"_quantity">(self));
  const qv::Number bought = qv::Number::from(quantity);
  const qv::Number average = qv::Number::from(qv::get<"_avg_price">(self));
  qv::set<"_avg_price">(
      self, ((average * held + bought * qv::Number::from(price) + qv::Number::from(cost)) / (held + bought)).to_python());
  add_to<"_quantity">(self, quantity);
  if (qv::is_true(qv::get<"stock_t1">(self)) &&
      qv::get<"type">(qv::get<"_instrument">(self)).not_equal(imports.convertible_bond))
    add_to<"_non_closable">(self, quantity);
}

// A sell spreads its cost over the units still held and consumes the
// reservation its order made when it became pending.
void apply_sell(py::object self, const py::object& quantity, const py::object& cost) {
  subtract_from<"_quantity">(self, quantity);
  py::object remaining = qv::get<"_quantity">(self);
  if (remaining.not_equal(py::int_(0)))
    add_to<"_avg_price">(self, cost / remaining);
  else
    qv::set<"_avg_price">(self, 0);
  subtract_from<"_frozen">(self, quantity);
}

void apply_trade(py::object self, py::object trade, const Imports& imports) {
  if (qv::get<"_position_days">(self).is_none()) qv::set<"_position_days">(self, qv::get<"datetime">(self));
  py::object cost = qv::get<"transaction_cost">(trade);
  add_to<"_transaction_cost">(self, cost);
  py::object quantity = qv::get<"last_quantity">(trade);
  if (is_member(qv::get<"side">(trade), imports.buy))
    apply_buy(self, quantity, qv::get<"last_price">(trade), cost, imports);
  else
    apply_sell(self, quantity, cost);
}

void apply_settlement(py::object self) {
  qv::set<"_non_closable">(self, 0);
  py::object best = qv::get<"_max_profit_rate">(self);
  if (!(best > qv::get<"profit_rate">(self))) qv::set<"_max_profit_rate">(self, qv::get<"profit_rate">(self));
}

}  // namespace

void add_fills(qv::ClassBuilder& cls, const Imports& imports) {
  py::object account_types = imports.default_account_type;
  cls.def("apply_trade", [imports](py::object self, py::object trade) { apply_trade(self, trade, imports); },
          py::arg("self"), py::arg("trade"))
      .def("apply_settlement", &apply_settlement, py::arg("self"))
      .def("reset_frozen", [](py::object self, py::object frozen) { qv::set<"_frozen">(self, frozen); },
           py::arg("self"), py::arg("frozen"))
      // A stock holding has no separate quantity closable today.
      .def("cal_close_today_amount", [](py::object, py::args) { return py::int_(0); }, py::arg("self"))
      .def_property("type", [account_types](py::object) -> py::object {
        return qv::get<"STOCK">(account_types).attr(qv::name<"name">());
      });
}

}  // namespace equity_holding
