// FuturesHolding: margins, holding costs, average prices and costs per side.
//
// A side's margin is the value of its lots at their own prices times the
// broker's rate; while the holding is settled it is valued at the settlement
// price instead. The two sides add up: long and short lots of one contract do
// not offset each other.
#include <initializer_list>

#include "futures_holding_members.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace {

template <typename Side>
py::object margin_rate_of(const Holding& holding) {
  py::object broker = qv::get<"broker">(qv::environment());
  py::object code = qv::get<"order_book_id">(holding.self());
  return qv::call_method<"get_margin_rate">(broker, code, qv::name<Side::broker_side>());
}

// The old lots followed by today's: a new list of the holding's own lots.
template <typename Side>
py::list holding_list(py::handle self) {
  py::list all;
  for (py::handle lots : {qv::get<Side::old_lots>(self), qv::get<Side::today_lots>(self)})
    for (py::handle lot : lots) all.append(lot);
  return all;
}

template <typename Side>
Number holding_cost_of(const Holding& holding) {
  ContractMultiplier multiplier(holding);
  return lots_value(qv::get<Side::old_lots>(holding.self()), qv::get<Side::today_lots>(holding.self()), multiplier);
}

// Settled, every lot counts at the settlement price; otherwise at its own.
template <typename Side>
Number side_margin_of(const Holding& holding) {
  py::handle self = holding.self();
  if (qv::is_true(qv::get<"_is_settled">(self))) {
    const Number settle_price = Number::from(qv::get<"_settle_price">(self));
    ContractMultiplier multiplier(holding);
    const Number value =
        lots_value(qv::get<Side::old_lots>(self), qv::get<Side::today_lots>(self), multiplier, settle_price);
    return value * margin_rate<Side>(holding);
  }
  const Number cost = holding_cost<Side>(holding);
  return cost * margin_rate<Side>(holding);
}

template <typename Side>
Number side_margin(const Holding& holding) {
  return read_number<Side::margin, side_margin_of<Side>>(holding);
}

Number margin_of(const Holding& holding) {
  const Number long_margin = side_margin<LongSide>(holding);
  return long_margin + side_margin<ShortSide>(holding);
}

// The quantity-weighted mean price of the side's lots (the old lot at the last
// settlement price); the integer 0 for a side without contracts.
template <typename Side>
Number avg_holding_price_of(const Holding& holding) {
  if (amount<Side>(holding) == Number::integer(0)) return Number::integer(0);
  const Number cost = holding_cost<Side>(holding);
  const Number per_contract = cost / amount<Side>(holding);
  return per_contract / contract_multiplier(holding);
}

}  // namespace

template <typename Side>
Number margin_rate(const Holding& holding) {
  return read_number<Side::margin_rate, margin_rate_of<Side>>(holding);
}

template <typename Side>
Number holding_cost(const Holding& holding) {
  return read_number<Side::holding_cost, holding_cost_of<Side>>(holding);
}

template <typename Side>
Number avg_holding_price(const Holding& holding) {
  return read_number<Side::avg_holding_price, avg_holding_price_of<Side>>(holding);
}

Number margin(const Holding& holding) { return read_number<"margin", margin_of>(holding); }

template Number margin_rate<LongSide>(const Holding&);
template Number margin_rate<ShortSide>(const Holding&);
template Number holding_cost<LongSide>(const Holding&);
template Number holding_cost<ShortSide>(const Holding&);
template Number avg_holding_price<LongSide>(const Holding&);
template Number avg_holding_price<ShortSide>(const Holding&);

void add_margins(qv::ClassBuilder& cls) {
  cls.def_property("long_margin_rate", &getter<margin_rate_of<LongSide>>)
      .def_property("short_margin_rate", &getter<margin_rate_of<ShortSide>>)
      .def_property("long_margin", &getter<side_margin_of<LongSide>>)
      .def_property("short_margin", &getter<side_margin_of<ShortSide>>)
      .def_property("margin", &getter<margin_of>)
      .def_property("buy_avg_holding_price", &getter<avg_holding_price_of<LongSide>>)
      .def_property("sell_avg_holding_price", &getter<avg_holding_price_of<ShortSide>>)
      .def_property("_buy_holding_cost", &getter<holding_cost_of<LongSide>>)
      .def_property("_sell_holding_cost", &getter<holding_cost_of<ShortSide>>)
      .def_property("buy_holding_list", &holding_list<LongSide>)
      .def_property("sell_holding_list", &holding_list<ShortSide>)
      .def_property("long_cost_basis", &field_getter<LongSide::avg_open_price>)
      .def_property("short_cost_basis", &field_getter<ShortSide::avg_open_price>)
      .def_property("long_transaction_cost", &field_getter<LongSide::transaction_cost>)
      .def_property("short_transaction_cost", &field_getter<ShortSide::transaction_cost>)
      .def_property("transaction_cost", sum_getter("_buy_transaction_cost", "_sell_transaction_cost"));
}

}  // namespace futures_holding
