// FuturesHolding: market values, profit per side and in total, and the
// position measures (average price, cost, profit rate, draw-down, days held).
//
// Money amounts are price × contracts × contract multiplier. Holding profit is
// measured against the side's average holding price (old contracts at the last
// settlement price, today's at their fill prices), so it restarts at each
// settlement; profit since opening is measured against the average opening
// price and carries across days.
#include "futures_holding_members.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

// a × b × c, each read from the instance and multiplied left to right.
Number product_of(py::handle self, const char* a, const char* b, const char* c) {
  Number product = number(self, a);
  product = product * number(self, b);
  return product * number(self, c);
}

// (a − b) × contracts × contract multiplier, `a` read before `b`.
template <typename Side>
Number price_gain(const Holding& holding, const Number& a, const Number& b) {
  Number gain = a - b;
  gain = gain * amount<Side>(holding);
  return gain * contract_multiplier(holding);
}

Number market_value(const Holding& holding) {
  const Number held_long = amount<LongSide>(holding);
  Number value = held_long - amount<ShortSide>(holding);
  value = value * Number::from(last_price(holding));
  return value * contract_multiplier(holding);
}

// Profit against the average holding price, for what is held now.
Number buy_holding_pnl(const Holding& holding) {
  const Number price = Number::from(last_price(holding));
  return price_gain<LongSide>(holding, price, avg_holding_price<LongSide>(holding));
}

Number sell_holding_pnl(const Holding& holding) {
  const Number average = avg_holding_price<ShortSide>(holding);
  return price_gain<ShortSide>(holding, average, Number::from(last_price(holding)));
}

// Profit against the average opening price.
Number buy_pnl(const Holding& holding) {
  const Number price = Number::from(last_price(holding));
  return price_gain<LongSide>(holding, price, Number::from(qv::get<LongSide::avg_open_price>(holding.self())));
}

Number sell_pnl(const Holding& holding) {
  const Number average = Number::from(qv::get<ShortSide::avg_open_price>(holding.self()));
  return price_gain<ShortSide>(holding, average, Number::from(last_price(holding)));
}

template <typename Side>
py::object realized_pnl_field(const Holding& holding) {
  return qv::get<Side::realized_pnl>(holding.self());
}

template <typename Side>
Number realized_pnl(const Holding& holding) {
  return read_number<Side::realized_pnl_member, realized_pnl_field<Side>>(holding);
}

Number holding_pnl_of(const Holding& holding) {
  const Number long_part = Number::from(read_guarded<LongSide::holding_pnl>(holding));
  return long_part + Number::from(read_guarded<ShortSide::holding_pnl>(holding));
}

Number realized_pnl_of(const Holding& holding) {
  const Number long_part = realized_pnl<LongSide>(holding);
  return long_part + realized_pnl<ShortSide>(holding);
}

Number daily_pnl_of(const Holding& holding) {
  const Number holding_part = read_number<"holding_pnl", holding_pnl_of>(holding);
  return holding_part + read_number<"realized_pnl", realized_pnl_of>(holding);
}

py::object position_days(py::handle self) {
  py::object first_fill = qv::get<"_position_days">(self);
  if (!qv::is_true(first_fill)) return py::int_(0);
  py::object now = qv::get<"datetime">(self);
  return qv::get<"days">(now - first_fill);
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
  return qv::checked(PyNumber_Absolute(change.ptr()));
}

}  // namespace

void add_profit(qv::ClassBuilder& cls) {
  def_guarded_property(cls, "market_value", &getter<market_value>);
  def_guarded_property(cls, "buy_market_value", [](py::handle self) {
    return product_of(self, "long_amount", "last_price", "contract_multiplier").to_python();
  });
  def_guarded_property(cls, "sell_market_value", [](py::handle self) {
    return product_of(self, "short_amount", "last_price", "contract_multiplier").to_python();
  });
  def_guarded_property(cls, "buy_holding_pnl", &getter<buy_holding_pnl>);
  def_guarded_property(cls, "sell_holding_pnl", &getter<sell_holding_pnl>);
  cls.def_property("buy_realized_pnl", &field_getter<LongSide::realized_pnl>)
      .def_property("sell_realized_pnl", &field_getter<ShortSide::realized_pnl>)
      .def_property("buy_daily_pnl", sum_getter("buy_holding_pnl", "buy_realized_pnl"))
      .def_property("sell_daily_pnl", sum_getter("sell_holding_pnl", "sell_realized_pnl"));
  def_guarded_property(cls, "buy_pnl", &getter<buy_pnl>);
  def_guarded_property(cls, "sell_pnl", &getter<sell_pnl>);
  cls.def_property("holding_pnl", &getter<holding_pnl_of>)
      .def_property("realized_pnl", &getter<realized_pnl_of>)
      .def_property("daily_pnl", &getter<daily_pnl_of>)
      .def_property("pnl", sum_getter("buy_pnl", "sell_pnl"))
      .def_property("position_days", &position_days)
      .def_property("avg_price", &avg_price)
      .def_property("cost", &cost)
      .def_property("profit_rate", &profit_rate)
      .def_property("max_profit_rate", &field_getter<"_max_profit_rate">)
      .def_property("draw_down", &draw_down);
}

}  // namespace futures_holding
