// FuturesHolding: applying fills, and which lots a closing fill takes.
//
// An opening fill adds a lot at the front of its side's today list and ties up
// margin; a closing fill takes the opposite side's lots, oldest first, books
// their realised profit and frees margin. A close-only-today fill takes today's
// lots only; any other close of index and bond futures takes today's lots
// before the old lot, and of every other kind the old lot first.
#include "futures_holding.hpp"
#include "qv/lots.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

using qv::Number;

// A buy closes short lots, a sell long ones.
const SideNames& closed_side(bool closing_buy) { return closing_buy ? kShortSide : kLongSide; }

enum class CloseOrder { TodayOnly, TodayFirst, OldFirst };

// The lots one closing fill took: profit realised and quantity closed.
struct CloseResult {
  Number realized;
  Number closed;
};

CloseResult close_lots(py::handle self, py::handle trade, CloseOrder order) {
  const Number quantity = Number::from(qv::get<"last_quantity">(trade));
  const Number trade_price = Number::from(qv::get<"last_price">(trade));
  const bool closing_buy = is_side(qv::get<"side">(trade), "BUY");
  const SideNames& side = closed_side(closing_buy);
  ContractMultiplier multiplier(self);
  Number realized = Number::integer(0);
  auto book = [&](const qv::Lot& part) {
    realized = realized + qv::realized_pnl(Number::from(part.price), trade_price, closing_buy, part.quantity,
                                           multiplier());
  };

  Number left = quantity;
  if (order == CloseOrder::OldFirst) left = qv::take_old_lot(self, side.old_lots, left, book);
  left = qv::take_oldest_first(qv::attr(self, side.today_lots), left, book);
  if (order == CloseOrder::TodayFirst) left = qv::take_old_lot(self, side.old_lots, left, book);

  // A close beyond the lots it may take closes what is there; the rest is
  // named to the user rather than dropped without a word.
  if (Number::integer(0) < left) {
    py::str text("{}平仓{}手超过可平持仓，未平的{}手已忽略");
    qv::lookup("tvquant.utils.logger", "user_system_log")
        .attr(qv::name<"warn">())(text.format(qv::get<"_order_book_id">(self), quantity.to_python(), left.to_python()));
  }
  return {realized, quantity - left};
}

bool is_today_first_kind(py::handle self) {
  py::object kind = qv::attr(instrument(self), "type");
  const py::object& kinds = imports().instrument_type;
  return qv::equals(kind, qv::get<"FUTURES">(kinds).attr(qv::name<"value">())) ||
         qv::equals(kind, qv::get<"BOND_FUTURES">(kinds).attr(qv::name<"value">()));
}

CloseResult close_by_kind(py::handle self, py::handle trade) {
  return close_lots(self, trade, is_today_first_kind(self) ? CloseOrder::TodayFirst : CloseOrder::OldFirst);
}

// Contract value of `quantity` at `price`, before any margin rate.
Number margin_of(py::handle self, const Number& quantity, const Number& price) {
  py::object instrument = qv::environment().attr(qv::name<"data_proxy">()).attr(qv::name<"instruments">())(qv::get<"order_book_id">(self));
  return quantity * Number::from(qv::get<"contract_multiplier">(instrument)) * price;
}

py::object open_lot(py::handle self, py::handle trade, const Number& quantity, const SideNames& side) {
  const Number cost = number(self, side.transaction_cost);
  qv::attr(self, side.transaction_cost) = (cost + Number::from(qv::get<"transaction_cost">(trade))).to_python();
  // A fill of no contracts books its cost and nothing else: no empty lot, and
  // the average stays (on an empty side it would divide 0 by 0).
  if (quantity == Number::integer(0)) return py::int_(0);

  const Number held = number(self, side.amount);
  Number weighted = number(self, side.avg_open_price) * held;
  weighted = weighted + quantity * Number::from(qv::get<"last_price">(trade));
  qv::attr(self, side.avg_open_price) = (weighted / (held + quantity)).to_python();
  qv::attr(self, side.today_lots).attr(qv::name<"insert">())(0, qv::make_lot(qv::get<"last_price">(trade), quantity));

  const Number value = Number::integer(-1) * margin_of(self, quantity, Number::from(qv::get<"last_price">(trade)));
  return (value * number(self, side.margin_rate)).to_python();
}

// The cost and profit of a close go to the side whose lots it closes.
py::object close_position(py::handle self, py::handle trade, const Number& quantity, const SideNames& side) {
  const Number old_margin = number(self, "margin");
  const CloseResult result = is_effect(qv::get<"position_effect">(trade), "CLOSE_ONLY_TODAY")
                                 ? close_lots(self, trade, CloseOrder::TodayOnly)
                                 : close_by_kind(self, trade);
  // The fill's cost is booked for what it closed: in full for a whole close,
  // in proportion when part of it found no lots.
  Number cost = Number::from(qv::get<"transaction_cost">(trade));
  if (result.closed != quantity) cost = cost * result.closed / quantity;
  const Number booked_cost = number(self, side.transaction_cost);
  qv::attr(self, side.transaction_cost) = (booked_cost + cost).to_python();
  const Number realized = number(self, side.realized_pnl);
  qv::attr(self, side.realized_pnl) = (realized + result.realized).to_python();

  const Number freed = old_margin - number(self, "margin");
  return (freed + result.realized).to_python();
}

// Returns the change of the account's cash: minus the margin an opening fill
// ties up, or the margin a closing fill frees plus its realised profit. The
// transaction cost is booked on the holding, not in the returned amount.
py::object apply_trade(py::object self, py::object trade) {
  const Number quantity = Number::from(qv::get<"last_quantity">(trade));
  if (qv::get<"_position_days">(self).is_none()) qv::set<"_position_days">(self, qv::get<"datetime">(self));
  const bool buy = is_side(qv::get<"side">(trade), "BUY");
  if (is_effect(qv::get<"position_effect">(trade), "OPEN"))
    return open_lot(self, trade, quantity, buy ? kLongSide : kShortSide);
  return close_position(self, trade, quantity, closed_side(buy));
}

py::object cal_realized_pnl(py::object self, py::object cost_price, py::object trade_price, py::object side,
                            py::object consumed_quantity) {
  const bool closing_buy = is_side(side, "BUY");
  return qv::realized_pnl(Number::from(cost_price), Number::from(trade_price), closing_buy,
                            Number::from(consumed_quantity), number(self, "contract_multiplier"))
      .to_python();
}

// The part of a close of `trade_amount` that the old lot cannot cover; a sell
// closes long lots, so it is measured against the long old quantity.
py::object cal_close_today_amount(py::object self, py::object trade_amount, py::object trade_side) {
  const char* old_quantity = is_side(trade_side, "SELL") ? "buy_old_quantity" : "sell_old_quantity";
  const Number beyond_old = Number::from(trade_amount) - number(self, old_quantity);
  if (Number::integer(0) > beyond_old) return py::int_(0);
  return beyond_old.to_python();
}

py::object get_close_today_amount(py::object self, py::object trade_side) {
  return self.attr(is_side(trade_side, "SELL") ? "long_today_amount" : "short_today_amount");
}

}  // namespace

void add_trades(qv::ClassBuilder& cls) {
  cls.def("cal_close_today_amount", &cal_close_today_amount, py::arg("self"), py::arg("trade_amount"),
          py::arg("trade_side"))
      .def("get_close_today_amount", &get_close_today_amount, py::arg("self"), py::arg("trade_side"))
      .def("_margin_of",
           [](py::object self, py::object quantity, py::object price) {
             return margin_of(self, Number::from(quantity), Number::from(price)).to_python();
           },
           py::arg("self"), py::arg("quantity"), py::arg("price"))
      .def("apply_trade", &apply_trade, py::arg("self"), py::arg("trade"))
      .def("_close_today_holding",
           [](py::object self, py::object trade) {
             return close_lots(self, trade, CloseOrder::TodayOnly).realized.to_python();
           },
           py::arg("self"), py::arg("trade"))
      .def("_close_today_first",
           [](py::object self, py::object trade) {
             return close_lots(self, trade, CloseOrder::TodayFirst).realized.to_python();
           },
           py::arg("self"), py::arg("trade"))
      .def("_close_holding",
           [](py::object self, py::object trade) { return close_by_kind(self, trade).realized.to_python(); },
           py::arg("self"), py::arg("trade"))
      .def("_cal_realized_pnl", &cal_realized_pnl, py::arg("self"), py::arg("cost_price"), py::arg("trade_price"),
           py::arg("side"), py::arg("consumed_quantity"));
}

}  // namespace futures_holding
