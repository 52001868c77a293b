// FuturesHolding: margins, holding costs, average prices and costs per side.
//
// A side's margin is the value of its lots at their own prices times the
// broker's rate; while the holding is settled it is valued at the settlement
// price instead. The two sides add up: long and short lots of one contract do
// not offset each other.
#include <vector>

#include "futures_holding.hpp"
#include "qv/lots.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

using qv::Number;

using Side = SideNames;

py::object margin_rate(py::handle self, const Side& side) {
  return qv::environment().attr(qv::name<"broker">()).attr(qv::name<"get_margin_rate">())(qv::get<"order_book_id">(self), side.broker_side);
}

// The old lots followed by today's: a new list of the holding's own lots.
py::list holding_list(py::handle self, const Side& side) {
  py::list all;
  for (const char* field : {side.old_lots, side.today_lots})
    for (py::handle lot : qv::attr(self, field)) all.append(lot);
  return all;
}

// The side's lots in holding-list order: the old lots, then today's.
std::vector<qv::Lot> side_lots(py::handle self, const Side& side) {
  std::vector<qv::Lot> lots = qv::read_lots(qv::attr(self, side.old_lots));
  std::vector<qv::Lot> today = qv::read_lots(qv::attr(self, side.today_lots));
  lots.insert(lots.end(), today.begin(), today.end());
  return lots;
}

py::object holding_cost(py::handle self, const Side& side) {
  ContractMultiplier multiplier(self);
  return qv::total_value(side_lots(self, side), multiplier).to_python();
}

// Settled, every lot counts at the settlement price; otherwise at its own.
py::object side_margin(py::handle self, const Side& side) {
  if (qv::is_true(qv::get<"_is_settled">(self))) {
    const Number settle_price = number(self, "_settle_price");
    ContractMultiplier multiplier(self);
    Number value = Number::integer(0);
    for (const qv::Lot& lot : side_lots(self, side)) value = value + settle_price * lot.quantity * multiplier();
    return (value * number(self, side.margin_rate)).to_python();
  }
  const Number cost = number(self, side.holding_cost);
  return (cost * number(self, side.margin_rate)).to_python();
}

// The quantity-weighted mean price of the side's lots (the old lot at the last
// settlement price); the integer 0 for a side without contracts.
py::object avg_holding_price(py::handle self, const Side& side) {
  if (number(self, side.amount) == Number::integer(0)) return py::int_(0);
  const Number cost = number(self, side.holding_cost);
  const Number per_contract = cost / number(self, side.amount);
  return (per_contract / number(self, "contract_multiplier")).to_python();
}

}  // namespace

void add_margins(qv::ClassBuilder& cls) {
  cls.def_property("long_margin_rate", [](py::object self) { return margin_rate(self, kLongSide); })
      .def_property("short_margin_rate", [](py::object self) { return margin_rate(self, kShortSide); })
      .def_property("long_margin", [](py::object self) { return side_margin(self, kLongSide); })
      .def_property("short_margin", [](py::object self) { return side_margin(self, kShortSide); })
      .def_property("margin", sum_getter("long_margin", "short_margin"))
      .def_property("buy_avg_holding_price", [](py::object self) { return avg_holding_price(self, kLongSide); })
      .def_property("sell_avg_holding_price", [](py::object self) { return avg_holding_price(self, kShortSide); })
      .def_property("_buy_holding_cost", [](py::object self) { return holding_cost(self, kLongSide); })
      .def_property("_sell_holding_cost", [](py::object self) { return holding_cost(self, kShortSide); })
      .def_property("buy_holding_list", [](py::object self) { return holding_list(self, kLongSide); })
      .def_property("sell_holding_list", [](py::object self) { return holding_list(self, kShortSide); })
      .def_property("long_cost_basis", field_getter("_buy_avg_open_price"))
      .def_property("short_cost_basis", field_getter("_sell_avg_open_price"))
      .def_property("long_transaction_cost", field_getter("_buy_transaction_cost"))
      .def_property("short_transaction_cost", field_getter("_sell_transaction_cost"))
      .def_property("transaction_cost", sum_getter("_buy_transaction_cost", "_sell_transaction_cost"));
}

}  // namespace futures_holding
