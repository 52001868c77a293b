// FuturesHolding: contracts held per side, split into old and today's lots,
// and the tallies of the broker's open orders for the contract.
#include <initializer_list>

#include "futures_holding_members.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

// Adds up the quantities in the side's old lot list; old lots [(4000.0, 2), (4010.0, 1)] give 3.
template <typename Side>
Number old_quantity_of(const Holding& holding) {
  return lot_quantity(qv::get<Side::old_lots>(holding.self()));
}

// The same sum over today's lots, which init_position empties after settlement.
template <typename Side>
Number today_amount_of(const Holding& holding) {
  return lot_quantity(qv::get<Side::today_lots>(holding.self()));
}

// Both parts go through read_number, so an override of the side's old-quantity or today-amount
// property is seen here; the old part is read first.
template <typename Side>
Number amount_of(const Holding& holding) {
  const Number old = old_quantity<Side>(holding);
  return old + today_amount<Side>(holding);
}

// A gross count: long and short contracts add up rather than offset, unlike market_value, which
// subtracts the short side.
Number quantity_of(const Holding& holding) {
  const Number held_long = amount<LongSide>(holding);
  return held_long + amount<ShortSide>(holding);
}

// Σ unfilled quantity over the open orders of one side whose offset flag is
// one of `effects`. The flag is read only when the side matches, the unfilled
// quantity only when the flag matches too.
py::object tally(py::handle self, py::handle side, std::initializer_list<py::handle> effects) {
  // Starting from the integer 0 makes a contract with no matching orders report the integer 0.
  Number total = Number::integer(0);
  for (py::handle order : qv::get<"open_orders">(self)) {
    if (!qv::equals(qv::get<"side">(order), side)) continue;
    py::object flag = qv::get<"offset_flag">(order);
    // The break counts each order once, even if its flag could match more than one effect.
    for (py::handle effect : effects) {
      if (is_effect(flag, effect)) {
        total = total + Number::from(qv::get<"unfilled_quantity">(order));
        break;
      }
    }
  }
  return total.to_python();
}

// The broker is asked on every read; nothing is cached between reads.
py::object open_orders(py::handle self) {
  py::object broker = qv::get<"broker">(qv::environment());
  return qv::call_method<"get_open_orders">(broker, qv::get<"order_book_id">(self));
}

}  // namespace

// On the module's own class this calls the C++ body directly; otherwise it reads the instance's
// property named by Side::old_quantity.
template <typename Side>
Number old_quantity(const Holding& holding) {
  return read_number<Side::old_quantity, old_quantity_of<Side>>(holding);
}

template <typename Side>
Number today_amount(const Holding& holding) {
  return read_number<Side::today_amount, today_amount_of<Side>>(holding);
}

template <typename Side>
Number amount(const Holding& holding) {
  return read_number<Side::amount, amount_of<Side>>(holding);
}

// Explicit instantiations let the margin and profit files call these templates, which the header
// only declares.
template Number old_quantity<LongSide>(const Holding&);
template Number old_quantity<ShortSide>(const Holding&);
template Number today_amount<LongSide>(const Holding&);
template Number today_amount<ShortSide>(const Holding&);
template Number amount<LongSide>(const Holding&);
template Number amount<ShortSide>(const Holding&);

void add_quantities(qv::ClassBuilder& cls) {
  cls.def_property("buy_old_quantity", &getter<old_quantity_of<LongSide>>)
      .def_property("long_today_amount", &getter<today_amount_of<LongSide>>)
      .def_property("sell_old_quantity", &getter<old_quantity_of<ShortSide>>)
      .def_property("short_today_amount", &getter<today_amount_of<ShortSide>>)
      .def_property("long_amount", &getter<amount_of<LongSide>>)
      .def_property("short_amount", &getter<amount_of<ShortSide>>)
      .def_property("quantity", &getter<quantity_of>)
      .def_property("open_orders", &open_orders)
      .def_property("buy_open_order_quantity",
                    [](py::handle self) { return tally(self, imports().buy, {imports().open}); })
      .def_property("sell_open_order_quantity",
                    [](py::handle self) { return tally(self, imports().sell, {imports().open}); })
      .def_property("buy_close_order_quantity",
                    [](py::handle self) { return tally(self, imports().buy, {imports().close, imports().close_today}); })
      .def_property("sell_close_order_quantity", [](py::handle self) {
        // Close and close-today orders both count as pending closes.
        return tally(self, imports().sell, {imports().close, imports().close_today});
      })
      // A close order of one side consumes the other side's lots.
      .def_property("closable_buy_quantity", difference_getter("long_amount", "sell_close_order_quantity"))
      .def_property("closable_sell_quantity", difference_getter("short_amount", "buy_close_order_quantity"))
      .def_property("totalamt", sum_getter("long_amount", "short_amount"))
      .def_property("todayamt", sum_getter("long_today_amount", "short_today_amount"))
      .def_property("closeablemat", sum_getter("closable_buy_quantity", "closable_sell_quantity"));
}

}  // namespace futures_holding
