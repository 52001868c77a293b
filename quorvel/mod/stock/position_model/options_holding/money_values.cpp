// Money values: the premium value of each side's lots (its holding cost and
// margin), average prices, realised, holding, daily and cumulative profit and
// market values. While the holding is settled, the realised profit, the
// average holding price and the cumulative profit come from what settlement
// recorded, so they keep describing the day just settled.
#include "holding.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace options_holding {
namespace {

// Truthiness of _is_settled, so any truthy value counts as settled.
bool is_settled(py::handle self) { return qv::is_true(qv::get<"_is_settled">(self)); }

// Reads the attribute by its interned name and converts it to a Number.
Number field(py::handle self, const char* name) { return Number::from(self.attr(qv::interned(name))); }

// A new list of the side's lot objects, old first and then today's; appending to or removing from
// it leaves the holding's own lists unchanged.
py::list holding_list(py::handle self, Side side) {
  py::list lots;
  for (py::handle lot : self.attr(fields(side).old_list)) lots.append(lot);
  for (py::handle lot : self.attr(fields(side).today_list)) lots.append(lot);
  return lots;
}

// While settled, the value saved before settlement is read instead of the live field.
Number realized_pnl(py::handle self, Side side) {
  return field(self, is_settled(self) ? fields(side).realized_pnl_before_settle : fields(side).realized_pnl);
}

// While settled, returns the saved field; otherwise the live average, computed from the lots.
Number avg_holding_price_before_settle(py::handle self, Side side) {
  if (is_settled(self)) return field(self, fields(side).avg_holding_price_before_settle);
  return avg_holding_price(self, side);
}

// Long: (price - average) * quantity * multiplier; short: (average - price) * ...
Number holding_pnl(py::handle self, Side side) {
  // E.g. price 12, average 10, quantity 3, multiplier 100: long gives (12-10)*3*100 = 600, short
  // gives (10-12)*3*100 = -600.
  Number price = Number::from(last_price(self));
  Number average = avg_holding_price_before_settle(self, side);
  Number difference = side == Side::Long ? price - average : average - price;
  Number quantity = side_quantity(self, side);
  return difference * quantity * contract_multiplier(self);
}

// Not signed by side: a short side's market value is positive, like a long one's.
Number side_market_value(py::handle self, Side side) {
  Number quantity = side_quantity(self, side);
  Number price = Number::from(last_price(self));
  return quantity * price * contract_multiplier(self);
}

// The profit of both sides against the live average holding prices and the
// live realised fields, whatever the phase.
Number liveflow_daily_pnl(py::handle self) {
  // Unlike daily_pnl, this uses the live average and the live realised fields even while settled;
  // each part reads the last price itself.
  Number price = Number::from(last_price(self));
  Number long_part = (price - avg_holding_price(self, Side::Long)) * side_quantity(self, Side::Long) *
                     contract_multiplier(self);
  Number price_again = Number::from(last_price(self));
  Number short_part = (avg_holding_price(self, Side::Short) - price_again) * side_quantity(self, Side::Short) *
                      contract_multiplier(self);
  return long_part + short_part + field(self, fields(Side::Long).realized_pnl) +
         field(self, fields(Side::Short).realized_pnl);
}

// Short quantity counts negative: long 5, short 2, price 1.5, multiplier 10 gives (5-2)*1.5*10 =
// 45.
Number market_value(py::handle self) {
  Number net = side_quantity(self, Side::Long) - side_quantity(self, Side::Short);
  Number price = Number::from(last_price(self));
  return net * price * contract_multiplier(self);
}

template <const char* SideFields::*name, Side side>
py::object field_property(py::object self) {
  return self.attr(fields(side).*name);
}

}  // namespace

Number holding_cost(py::handle self, Side side) {
  // The multiplier is passed as a callable rather than a value, so total_value decides when to
  // read the instrument record.
  return qv::total_value(side_lots(self, side), [&] { return contract_multiplier(self); });
}

Number total_margin(py::handle self) {
  // The sum of both sides' holding costs, the same values buy_margin and sell_margin report.
  Number long_margin = holding_cost(self, Side::Long);
  return long_margin + holding_cost(self, Side::Short);
}

Number avg_holding_price(py::handle self, Side side) {
  Number quantity = side_quantity(self, side);
  // An empty side reports the integer 0 rather than dividing by a zero quantity.
  if (quantity == Number::integer(0)) return Number::integer(0);
  // E.g. holding cost 3000, multiplier 100, quantity 2: 3000/100/2 = 15.
  return holding_cost(self, side) / contract_multiplier(self) / side_quantity(self, side);
}

Number daily_pnl(py::handle self, Side side) {
  // Uses the before-settle average and realised values while settled, so it still describes the
  // settled day.
  Number holding = holding_pnl(self, side);
  return holding + realized_pnl(self, side);
}

Number side_pnl(py::handle self, Side side) {
  Number earlier_days = field(self, fields(side).old_pnl);
  // While settled, only the earlier days' profit is reported; today's daily profit is not added.
  if (is_settled(self)) return earlier_days;
  return earlier_days + daily_pnl(self, side);
}

void add_money_values(qv::ClassBuilder& cls) {
  cls.def_property("transaction_cost", [](py::object self) {
       // The sum of both sides' booked costs.
       Number long_cost = field(self, fields(Side::Long).transaction_cost);
       return (long_cost + field(self, fields(Side::Short).transaction_cost)).to_python();
     })
      .def_property("buy_holding_list", [](py::object self) { return holding_list(self, Side::Long); })
      .def_property("sell_holding_list", [](py::object self) { return holding_list(self, Side::Short); });
  add_side_properties<holding_cost>(cls, "_buy_holding_cost", "_sell_holding_cost");
  // The margin of a side is its holding cost; both names expose the same value.
  add_side_properties<holding_cost>(cls, "buy_margin", "sell_margin");
  cls.def_property("margin", [](py::object self) { return total_margin(self).to_python(); });
  add_side_properties<avg_holding_price>(cls, "buy_avg_holding_price", "sell_avg_holding_price");
  add_side_properties<realized_pnl>(cls, "buy_realized_pnl", "sell_realized_pnl");
  cls.def_property("liveflow_daily_pnl", [](py::object self) { return liveflow_daily_pnl(self).to_python(); });
  add_side_properties<avg_holding_price_before_settle>(cls, "buy_avg_holding_price_before_settle",
                                                       "sell_avg_holding_price_before_settle");
  add_side_properties<holding_pnl>(cls, "buy_holding_pnl", "sell_holding_pnl");
  add_side_properties<daily_pnl>(cls, "buy_daily_pnl", "sell_daily_pnl");
  add_side_properties<side_pnl>(cls, "buy_pnl", "sell_pnl");
  cls.def_property("pnl", [](py::object self) {
       // The sum of both sides' cumulative profit, each following side_pnl's settled rule.
       Number long_pnl = side_pnl(self, Side::Long);
       return (long_pnl + side_pnl(self, Side::Short)).to_python();
     })
      .def_property("buy_avg_open_price", &field_property<&SideFields::avg_open_price, Side::Long>)
      .def_property("sell_avg_open_price", &field_property<&SideFields::avg_open_price, Side::Short>)
      .def_property("market_value", [](py::object self) { return market_value(self).to_python(); });
  // Per-side values, each unsigned, unlike market_value, which nets the short side.
  add_side_properties<side_market_value>(cls, "buy_market_value", "sell_market_value");
}

}  // namespace options_holding
