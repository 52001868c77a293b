// FuturesHolding: applying fills, and which lots a closing fill takes.
//
// An opening fill adds a lot at the front of its side's today list and ties up
// margin; a closing fill takes the opposite side's lots, oldest first, books
// their realised profit and frees margin. A close-only-today fill takes today's
// lots only; any other close of index and bond futures takes today's lots
// before the old lot, and of every other kind the old lot first.
#include "futures_holding_members.hpp"
#include "qv/lots.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

enum class CloseOrder { TodayOnly, TodayFirst, OldFirst };

// The lots one closing fill took: profit realised and quantity closed.
struct CloseResult {
  Number realized;
  Number closed;
};

// Takes the lots of `Side` for a close of `quantity` at `trade_price`.
template <typename Side>
CloseResult take_lots(const Holding& holding, const Number& quantity, const Number& trade_price, bool closing_buy,
                      CloseOrder order) {
  py::handle self = holding.self();
  ContractMultiplier multiplier(holding);
  Number realized = Number::integer(0);
  auto book = [&](const qv::Lot& part) {
    realized = realized + qv::realized_pnl(Number::from(part.price), trade_price, closing_buy, part.quantity,
                                           multiplier());
  };

  Number left = quantity;
  if (order == CloseOrder::OldFirst) left = qv::take_old_lot(self, Side::old_lots.chars, left, book);
  left = qv::take_oldest_first(qv::get<Side::today_lots>(self), left, book);
  if (order == CloseOrder::TodayFirst) left = qv::take_old_lot(self, Side::old_lots.chars, left, book);

  // A close beyond the lots it may take closes what is there; the rest is
  // named to the user rather than dropped without a word.
  if (Number::integer(0) < left) {
    py::str text("{}平仓{}手超过可平持仓，未平的{}手已忽略");
    py::object log = qv::lookup("tvquant.utils.logger", "user_system_log");
    qv::call_method<"warn">(log, text.format(qv::get<"_order_book_id">(self), quantity.to_python(), left.to_python()));
  }
  return {realized, quantity - left};
}

// A buy closes short lots, a sell long ones.
CloseResult close_lots(const Holding& holding, py::handle trade, CloseOrder order) {
  const Number quantity = Number::from(qv::get<"last_quantity">(trade));
  const Number trade_price = Number::from(qv::get<"last_price">(trade));
  const bool closing_buy = is_buy(qv::get<"side">(trade));
  if (closing_buy) return take_lots<ShortSide>(holding, quantity, trade_price, closing_buy, order);
  return take_lots<LongSide>(holding, quantity, trade_price, closing_buy, order);
}

bool is_today_first_kind(const Holding& holding) {
  py::object kind = qv::get<"type">(instrument(holding.self()));
  return qv::equals(kind, imports().futures_type) || qv::equals(kind, imports().bond_futures_type);
}

CloseResult close_by_kind(const Holding& holding, py::handle trade) {
  return close_lots(holding, trade, is_today_first_kind(holding) ? CloseOrder::TodayFirst : CloseOrder::OldFirst);
}

// Contract value of `quantity` at `price`, before any margin rate.
Number margin_of(const Holding& holding, const Number& quantity, const Number& price) {
  py::object data_proxy = qv::get<"data_proxy">(qv::environment());
  py::object contract = qv::call_method<"instruments">(data_proxy, qv::get<"order_book_id">(holding.self()));
  return quantity * Number::from(qv::get<"contract_multiplier">(contract)) * price;
}

template <typename Side>
py::object open_lot(const Holding& holding, py::handle trade, const Number& quantity) {
  py::handle self = holding.self();
  const Number cost = Number::from(qv::get<Side::transaction_cost>(self));
  qv::set<Side::transaction_cost>(self, (cost + Number::from(qv::get<"transaction_cost">(trade))).to_python());
  // A fill of no contracts books its cost and nothing else: no empty lot, and
  // the average stays (on an empty side it would divide 0 by 0).
  if (quantity == Number::integer(0)) return py::int_(0);

  const Number held = amount<Side>(holding);
  Number weighted = Number::from(qv::get<Side::avg_open_price>(self)) * held;
  weighted = weighted + quantity * Number::from(qv::get<"last_price">(trade));
  qv::set<Side::avg_open_price>(self, (weighted / (held + quantity)).to_python());
  qv::call_method<"insert">(qv::get<Side::today_lots>(self), py::int_(0),
                            qv::make_lot(qv::get<"last_price">(trade), quantity));

  const Number value = Number::integer(-1) * margin_of(holding, quantity, Number::from(qv::get<"last_price">(trade)));
  return (value * margin_rate<Side>(holding)).to_python();
}

// The cost and profit of a close go to the side whose lots it closes.
template <typename Side>
py::object close_position(const Holding& holding, py::handle trade, const Number& quantity) {
  py::handle self = holding.self();
  const Number old_margin = margin(holding);
  const CloseResult result = is_effect(qv::get<"position_effect">(trade), imports().close_only_today)
                                 ? close_lots(holding, trade, CloseOrder::TodayOnly)
                                 : close_by_kind(holding, trade);
  // The fill's cost is booked for what it closed: in full for a whole close,
  // in proportion when part of it found no lots.
  Number cost = Number::from(qv::get<"transaction_cost">(trade));
  if (result.closed != quantity) cost = cost * result.closed / quantity;
  const Number booked_cost = Number::from(qv::get<Side::transaction_cost>(self));
  qv::set<Side::transaction_cost>(self, (booked_cost + cost).to_python());
  const Number realized = Number::from(qv::get<Side::realized_pnl>(self));
  qv::set<Side::realized_pnl>(self, (realized + result.realized).to_python());

  const Number freed = old_margin - margin(holding);
  return (freed + result.realized).to_python();
}

// Returns the change of the account's cash: minus the margin an opening fill
// ties up, or the margin a closing fill frees plus its realised profit. The
// transaction cost is booked on the holding, not in the returned amount.
py::object apply_trade(py::handle self, py::handle trade) {
  const Holding holding(self);
  const Number quantity = Number::from(qv::get<"last_quantity">(trade));
  if (qv::get<"_position_days">(self).is_none()) qv::set<"_position_days">(self, qv::get<"datetime">(self));
  const bool buy = is_buy(qv::get<"side">(trade));
  if (is_effect(qv::get<"position_effect">(trade), imports().open))
    return buy ? open_lot<LongSide>(holding, trade, quantity) : open_lot<ShortSide>(holding, trade, quantity);
  return buy ? close_position<ShortSide>(holding, trade, quantity) : close_position<LongSide>(holding, trade, quantity);
}

py::object cal_realized_pnl(py::handle self, py::handle cost_price, py::handle trade_price, py::handle side,
                            py::handle consumed_quantity) {
  const bool closing_buy = is_buy(side);
  return qv::realized_pnl(Number::from(cost_price), Number::from(trade_price), closing_buy,
                          Number::from(consumed_quantity), contract_multiplier(Holding(self)))
      .to_python();
}

// The part of a close of `trade_amount` that the old lot cannot cover; a sell
// closes long lots, so it is measured against the long old quantity.
py::object cal_close_today_amount(py::handle self, py::handle trade_amount, py::handle trade_side) {
  const Holding holding(self);
  const Number old = qv::equals(trade_side, imports().sell) ? old_quantity<LongSide>(holding)
                                                            : old_quantity<ShortSide>(holding);
  const Number beyond_old = Number::from(trade_amount) - old;
  if (Number::integer(0) > beyond_old) return py::int_(0);
  return beyond_old.to_python();
}

py::object get_close_today_amount(py::handle self, py::handle trade_side) {
  const Holding holding(self);
  if (qv::equals(trade_side, imports().sell)) return today_amount<LongSide>(holding).to_python();
  return today_amount<ShortSide>(holding).to_python();
}

}  // namespace

void add_trades(qv::ClassBuilder& cls) {
  cls.def("cal_close_today_amount", &cal_close_today_amount, py::arg("self"), py::arg("trade_amount"),
          py::arg("trade_side"))
      .def("get_close_today_amount", &get_close_today_amount, py::arg("self"), py::arg("trade_side"))
      .def("_margin_of",
           [](py::handle self, py::handle quantity, py::handle price) {
             return margin_of(Holding(self), Number::from(quantity), Number::from(price)).to_python();
           },
           py::arg("self"), py::arg("quantity"), py::arg("price"))
      .def("apply_trade", &apply_trade, py::arg("self"), py::arg("trade"))
      .def("_close_today_holding",
           [](py::handle self, py::handle trade) {
             return close_lots(Holding(self), trade, CloseOrder::TodayOnly).realized.to_python();
           },
           py::arg("self"), py::arg("trade"))
      .def("_close_today_first",
           [](py::handle self, py::handle trade) {
             return close_lots(Holding(self), trade, CloseOrder::TodayFirst).realized.to_python();
           },
           py::arg("self"), py::arg("trade"))
      .def("_close_holding",
           [](py::handle self, py::handle trade) { return close_by_kind(Holding(self), trade).realized.to_python(); },
           py::arg("self"), py::arg("trade"))
      .def("_cal_realized_pnl", &cal_realized_pnl, py::arg("self"), py::arg("cost_price"), py::arg("trade_price"),
           py::arg("side"), py::arg("consumed_quantity"));
}

}  // namespace futures_holding
