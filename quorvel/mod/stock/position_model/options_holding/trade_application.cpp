// Applying a fill: an opening fill adds a lot and a history entry on its own
// side; a closing fill consumes the other side's lots, the old lot first and
// then today's lots oldest first, and books the realised profit there. The
// returned cash change is premium based: minus the premium an opening fill
// ties up, or the margin a close frees at the consumed lots' prices. The
// realised profit is not part of it; the options account adds it to cash.
#include "holding.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace options_holding {
namespace {

// quantity * contract_multiplier * price: the premium value, no margin rate.
Number margin_of(py::handle self, const Number& quantity, const Number& price) {
  return quantity * contract_multiplier(self) * price;
}

// The profit of one consumed part: a buy closes short lots, anything else long ones.
Number realized_pnl_of(py::handle self, const Number& cost_price, const Number& trade_price, py::handle side,
                       const Number& consumed_quantity) {
  return qv::realized_pnl(cost_price, trade_price, is_side(side, "BUY"), consumed_quantity, contract_multiplier(self));
}

void add_to_field(py::handle self, const char* name, py::handle amount) {
  self.attr(qv::interned(name)) = (Number::from(self.attr(qv::interned(name))) + Number::from(amount)).to_python();
}

// A close larger than the lots held closes what they hold; the rest cannot be
// closed and is named to the user rather than dropped unseen.
void warn_uncovered(py::handle self, py::handle trade, Side closed, const Number& uncovered) {
  py::str text(
      "{}: close of {} contracts exceeds the {} position held, the remaining {} contracts were not closed");
  qv::lookup("tvquant.utils.logger", "user_system_log")
      .attr(qv::name<"warn">())(text.format(qv::get<"order_book_id">(self), qv::get<"last_quantity">(trade),
                                closed == Side::Long ? "long" : "short", uncovered.to_python()));
}

// Consumes lots of the side the fill closes; returns the fill's realised
// profit (the integer 0 when no lot was consumed).
Number close_holding(py::handle self, py::handle trade) {
  py::object trade_side = qv::get<"side">(trade);
  const Side closed = is_side(trade_side, "BUY") ? Side::Short : Side::Long;
  const Number trade_price = Number::from(qv::get<"last_price">(trade));
  Number left = Number::from(qv::get<"last_quantity">(trade));
  Number delta = Number::integer(0);
  auto book = [&](const qv::Lot& part) {
    delta = delta + realized_pnl_of(self, Number::from(part.price), trade_price, trade_side, part.quantity);
  };

  // The old list holds at most one lot, left by the last settlement: taken first.
  left = qv::take_old_lot(self, fields(closed).old_list, left, book);
  left = qv::take_oldest_first(self.attr(fields(closed).today_list), left, book);
  if (Number::integer(0) < left) warn_uncovered(self, trade, closed, left);
  return delta;
}

py::object apply_trade(py::object self, py::object trade) {
  py::object env = environment();
  py::object trade_quantity = qv::get<"last_quantity">(trade);
  const Number quantity = Number::from(trade_quantity);
  // A fill of nothing has no per-contract commission or average to give: it
  // books its cost and moves no lot, price or history.
  const bool fills_nothing = quantity == Number::integer(0);
  py::object avg_commission =
      fills_nothing ? py::object() : (Number::from(qv::get<"commission">(trade)) / quantity).to_python();
  const bool is_buy = is_side(qv::get<"side">(trade), "BUY");
  const bool opens = qv::equals(qv::get<"position_effect">(trade), global("POSITION_EFFECT").attr(qv::name<"OPEN">()));
  // Opening fills book on their own side, closing fills on the side they close.
  const Side booked = (is_buy == opens) ? Side::Long : Side::Short;
  if (fills_nothing) {
    add_to_field(self, fields(booked).transaction_cost, qv::get<"transaction_cost">(trade));
    return py::float_(0.0);
  }

  if (opens) {
    const SideFields& side = fields(booked);
    py::object price = qv::get<"last_price">(trade);
    Number held = side_quantity(self, booked);
    Number average = Number::from(self.attr(side.avg_open_price));
    self.attr(side.avg_open_price) = ((average * held + quantity * Number::from(price)) / (held + quantity)).to_python();
    add_to_field(self, side.transaction_cost, qv::get<"transaction_cost">(trade));
    self.attr(side.today_list).attr(qv::name<"insert">())(0, py::make_tuple(price, trade_quantity));
    self.attr(side.history).attr(qv::name<"insert">())(0, py::make_tuple(price, trade_quantity, qv::get<"trading_dt">(env), avg_commission));
    return (Number::integer(-1) * margin_of(self, quantity, Number::from(price))).to_python();
  }

  Number old_margin = total_margin(self);
  add_to_field(self, fields(booked).transaction_cost, qv::get<"transaction_cost">(trade));
  Number delta_realized_pnl = close_holding(self, trade);
  add_to_field(self, fields(booked).realized_pnl, delta_realized_pnl.to_python());
  return (old_margin - total_margin(self)).to_python();
}

}  // namespace

void add_trade_application(qv::ClassBuilder& cls) {
  cls.def(
         "_margin_of",
         [](py::object self, py::object quantity, py::object price) {
           return margin_of(self, Number::from(quantity), Number::from(price)).to_python();
         },
         py::arg("self"), py::arg("quantity"), py::arg("price"))
      .def(
          "_cal_realized_pnl",
          [](py::object self, py::object cost_price, py::object trade_price, py::object side,
             py::object consumed_quantity) {
            return realized_pnl_of(self, Number::from(cost_price), Number::from(trade_price), side,
                                   Number::from(consumed_quantity))
                .to_python();
          },
          py::arg("self"), py::arg("cost_price"), py::arg("trade_price"), py::arg("side"),
          py::arg("consumed_quantity"))
      .def(
          "_close_holding", [](py::object self, py::object trade) { return close_holding(self, trade).to_python(); },
          py::arg("self"), py::arg("trade"))
      .def("apply_trade", &apply_trade, py::arg("self"), py::arg("trade"));
}

}  // namespace options_holding
