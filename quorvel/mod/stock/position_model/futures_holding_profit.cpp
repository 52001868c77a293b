// FuturesHolding: market values, profit per side and in total, and the
// position measures (average price, cost, profit rate, draw-down, days held).
//
// Money amounts are price × contracts × contract multiplier. Holding profit is
// measured against the side's average holding price (old contracts at the last
// settlement price, today's at their fill prices), so it restarts at each
// settlement; profit since opening is measured against the average opening
// price and carries across days.
#include "futures_holding.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

using qv::Number;

// a × b × c, each read from the instance and multiplied left to right.
Number product_of(py::handle self, const char* a, const char* b, const char* c) {
  Number product = number(self, a);
  product = product * number(self, b);
  return product * number(self, c);
}

// (a − b) × amount × contract multiplier, read left to right.
py::object price_gain(py::handle self, const char* a, const char* b, const char* amount) {
  Number gain = difference_of(self, a, b);
  gain = gain * number(self, amount);
  return (gain * number(self, "contract_multiplier")).to_python();
}

py::object market_value(py::handle self) {
  Number value = difference_of(self, "long_amount", "short_amount");
  value = value * number(self, "last_price");
  return (value * number(self, "contract_multiplier")).to_python();
}

py::object position_days(py::handle self) {
  py::object first_fill = qv::get<"_position_days">(self);
  if (!qv::is_true(first_fill)) return py::int_(0);
  py::object now = qv::get<"datetime">(self);
  return (now - first_fill).attr(qv::name<"days">());
}

// The mean of the sides' average opening prices that are not 0, whatever the
// quantities; a side closed out keeps its opening price and still counts.
py::object avg_price(py::handle self) {
  const Number short_basis = number(self, "short_cost_basis");
  const Number long_basis = number(self, "long_cost_basis");
  const Number zero = Number::integer(0);
  const int sides = (short_basis == zero ? 0 : 1) + (long_basis == zero ? 0 : 1);
  if (sides == 0) return py::int_(0);
  return ((Number::integer(0) + short_basis + long_basis) / Number::integer(sides)).to_python();
}

// The money the position cost: contracts at the mean opening price, carrying
// the contract multiplier like every profit does so that the rates built on it
// are true rates, plus the transaction cost since the last settlement.
py::object cost(py::handle self) {
  const Number value = product_of(self, "avg_price", "quantity", "contract_multiplier");
  return (value + number(self, "transaction_cost")).to_python();
}

py::object profit_rate(py::handle self) {
  if (number(self, "cost") == Number::integer(0)) return py::int_(0);
  const Number pnl = number(self, "pnl");
  return (pnl / number(self, "cost")).to_python();
}

py::object draw_down(py::handle self) {
  const Number rate = number(self, "profit_rate") + Number::integer(1);
  const Number peak = number(self, "_max_profit_rate") + Number::integer(1);
  py::object change = (rate / peak - Number::integer(1)).to_python();
  auto absolute = py::reinterpret_steal<py::object>(PyNumber_Absolute(change.ptr()));
  if (!absolute) throw py::error_already_set();
  return absolute;
}

}  // namespace

void add_profit(qv::ClassBuilder& cls) {
  def_guarded_property(cls, "market_value", [](py::object self) { return market_value(self); });
  def_guarded_property(cls, "buy_market_value", [](py::object self) {
    return product_of(self, "long_amount", "last_price", "contract_multiplier").to_python();
  });
  def_guarded_property(cls, "sell_market_value", [](py::object self) {
    return product_of(self, "short_amount", "last_price", "contract_multiplier").to_python();
  });
  def_guarded_property(cls, "buy_holding_pnl", [](py::object self) {
    return price_gain(self, "last_price", "buy_avg_holding_price", "long_amount");
  });
  def_guarded_property(cls, "sell_holding_pnl", [](py::object self) {
    return price_gain(self, "sell_avg_holding_price", "last_price", "short_amount");
  });
  cls.def_property("buy_realized_pnl", field_getter("_buy_realized_pnl"))
      .def_property("sell_realized_pnl", field_getter("_sell_realized_pnl"))
      .def_property("buy_daily_pnl", sum_getter("buy_holding_pnl", "buy_realized_pnl"))
      .def_property("sell_daily_pnl", sum_getter("sell_holding_pnl", "sell_realized_pnl"));
  def_guarded_property(cls, "buy_pnl", [](py::object self) {
    return price_gain(self, "last_price", "_buy_avg_open_price", "long_amount");
  });
  def_guarded_property(cls, "sell_pnl", [](py::object self) {
    return price_gain(self, "_sell_avg_open_price", "last_price", "short_amount");
  });
  cls.def_property("holding_pnl", sum_getter("buy_holding_pnl", "sell_holding_pnl"))
      .def_property("realized_pnl", sum_getter("buy_realized_pnl", "sell_realized_pnl"))
      .def_property("daily_pnl", sum_getter("holding_pnl", "realized_pnl"))
      .def_property("pnl", sum_getter("buy_pnl", "sell_pnl"))
      .def_property("position_days", [](py::object self) { return position_days(self); })
      .def_property("avg_price", [](py::object self) { return avg_price(self); })
      .def_property("cost", [](py::object self) { return cost(self); })
      .def_property("profit_rate", [](py::object self) { return profit_rate(self); })
      .def_property("max_profit_rate", field_getter("_max_profit_rate"))
      .def_property("draw_down", [](py::object self) { return draw_down(self); });
}

}  // namespace futures_holding
