// FuturesHolding: contracts held per side, split into old and today's lots,
// and the tallies of the broker's open orders for the contract.
#include <initializer_list>

#include "futures_holding.hpp"
#include "qv/lots.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

using qv::Number;

// Σ unfilled quantity over the open orders of one side whose offset flag is
// one of `effects`. The flag is read only when the side matches, the unfilled
// quantity only when the flag matches too.
py::object tally(py::handle self, const char* side, std::initializer_list<const char*> effects) {
  Number total = Number::integer(0);
  for (py::handle order : qv::get<"open_orders">(self)) {
    if (!is_side(qv::get<"side">(order), side)) continue;
    py::object flag = qv::get<"offset_flag">(order);
    for (const char* effect : effects) {
      if (is_effect(flag, effect)) {
        total = total + Number::from(qv::get<"unfilled_quantity">(order));
        break;
      }
    }
  }
  return total.to_python();
}

// A getter of the contracts in one lot list.
auto lot_quantity(const char* field) {
  return [field](py::object self) { return qv::total_quantity(qv::read_lots(qv::attr(self, field))).to_python(); };
}

}  // namespace

void add_quantities(qv::ClassBuilder& cls) {
  cls.def_property("buy_old_quantity", lot_quantity("_buy_old_holding_list"))
      .def_property("long_today_amount", lot_quantity("_buy_today_holding_list"))
      .def_property("sell_old_quantity", lot_quantity("_sell_old_holding_list"))
      .def_property("short_today_amount", lot_quantity("_sell_today_holding_list"))
      .def_property("long_amount", sum_getter("buy_old_quantity", "long_today_amount"))
      .def_property("short_amount", sum_getter("sell_old_quantity", "short_today_amount"))
      .def_property("quantity", sum_getter("long_amount", "short_amount"))
      .def_property("open_orders",
                    [](py::object self) {
                      return qv::environment().attr(qv::name<"broker">()).attr(qv::name<"get_open_orders">())(qv::get<"order_book_id">(self));
                    })
      .def_property("buy_open_order_quantity", [](py::object self) { return tally(self, "BUY", {"OPEN"}); })
      .def_property("sell_open_order_quantity", [](py::object self) { return tally(self, "SELL", {"OPEN"}); })
      .def_property("buy_close_order_quantity",
                    [](py::object self) { return tally(self, "BUY", {"CLOSE", "CLOSE_TODAY"}); })
      .def_property("sell_close_order_quantity",
                    [](py::object self) { return tally(self, "SELL", {"CLOSE", "CLOSE_TODAY"}); })
      // A close order of one side consumes the other side's lots.
      .def_property("closable_buy_quantity", difference_getter("long_amount", "sell_close_order_quantity"))
      .def_property("closable_sell_quantity", difference_getter("short_amount", "buy_close_order_quantity"))
      .def_property("totalamt", sum_getter("long_amount", "short_amount"))
      .def_property("todayamt", sum_getter("long_today_amount", "short_today_amount"))
      .def_property("closeablemat", sum_getter("closable_buy_quantity", "closable_sell_quantity"));
}

}  // namespace futures_holding
