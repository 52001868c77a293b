// Quantities of the lots, the broker's open orders of the contract and the
// tallies of those that would close a side.
#include "holding.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace options_holding {
namespace {

py::object open_orders(py::handle self) {
  return environment().attr(qv::name<"broker">()).attr(qv::name<"get_open_orders">())(qv::get<"order_book_id">(self));
}

// Unfilled quantity of the open orders on SIDE.<order_side> that close
// (CLOSE or CLOSE_TODAY; CLOSE_ONLY_TODAY and OPEN are not counted).
Number close_order_quantity(py::handle self, const char* order_side) {
  Number total = Number::integer(0);
  for (py::handle order : open_orders(self)) {
    if (!is_side(qv::get<"side">(order), order_side)) continue;
    py::object effect = qv::get<"offset_flag">(order);
    py::object position_effect = global("POSITION_EFFECT");
    if (qv::equals(effect, qv::get<"CLOSE">(position_effect)) || qv::equals(effect, qv::get<"CLOSE_TODAY">(position_effect)))
      total = total + Number::from(qv::get<"unfilled_quantity">(order));
  }
  return total;
}

// Contracts still free to close on a side: its quantity less what open
// orders of the other side are closing (not clamped at 0).
Number closable_quantity(py::handle self, Side side) {
  Number held = side_quantity(self, side);
  return held - close_order_quantity(self, side == Side::Long ? "SELL" : "BUY");
}

// The part of a fill beyond the old lot of the side it closes: a sell closes
// long lots, anything else short lots; never below the integer 0.
py::object close_today_amount(py::object self, py::object trade_amount, py::object trade_side) {
  const Side closed = is_side(trade_side, "SELL") ? Side::Long : Side::Short;
  Number amount = Number::from(trade_amount) - old_quantity(self, closed);
  if (Number::integer(0) > amount) return py::int_(0);
  return amount.to_python();
}

}  // namespace

Number old_quantity(py::handle self, Side side) {
  return qv::total_quantity(qv::read_lots(self.attr(fields(side).old_list)));
}

Number today_quantity(py::handle self, Side side) {
  return qv::total_quantity(qv::read_lots(self.attr(fields(side).today_list)));
}

std::vector<qv::Lot> side_lots(py::handle self, Side side) {
  std::vector<qv::Lot> lots = qv::read_lots(self.attr(fields(side).old_list));
  std::vector<qv::Lot> today = qv::read_lots(self.attr(fields(side).today_list));
  lots.insert(lots.end(), today.begin(), today.end());
  return lots;
}

Number side_quantity(py::handle self, Side side) {
  Number old = old_quantity(self, side);
  return old + today_quantity(self, side);
}

void add_quantities(qv::ClassBuilder& cls) {
  cls.def("cal_close_today_amount", &close_today_amount, py::arg("self"), py::arg("trade_amount"),
          py::arg("trade_side"));
  add_side_properties<old_quantity>(cls, "buy_old_quantity", "sell_old_quantity");
  add_side_properties<today_quantity>(cls, "buy_today_quantity", "sell_today_quantity");
  add_side_properties<side_quantity>(cls, "buy_quantity", "sell_quantity");
  cls.def_property("open_orders", [](py::object self) { return open_orders(self); })
      .def_property("buy_close_order_quantity",
                    [](py::object self) { return close_order_quantity(self, "BUY").to_python(); })
      .def_property("sell_close_order_quantity",
                    [](py::object self) { return close_order_quantity(self, "SELL").to_python(); })
      .def_property("closable_buy_quantity", [](py::object self) { return closable_quantity(self, Side::Long).to_python(); })
      .def_property("closable_sell_quantity",
                    [](py::object self) { return closable_quantity(self, Side::Short).to_python(); });
}

}  // namespace options_holding
