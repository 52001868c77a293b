// FuturesHolding: prices, clock and phase flags, and the daily settlement.
//
// One trading day: fills while trading; apply_settlement when settlement
// starts (settled: prices and margins at the settlement price, which is
// fetched now, and the peak profit rate raised); init_position_state after the
// after-trading phase (each side's lots collapse into one old lot at the
// settlement price, the day's costs and realised profit are cleared);
// end_settlement before the next day's trading.
#include "futures_holding_members.hpp"
#include "qv/lots.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

py::object last_price_of(const Holding& holding) {
  py::handle self = holding.self();
  if (qv::is_true(qv::get<"_is_settled">(self))) return qv::get<"_settle_price">(self);
  py::object board = qv::get<"price_board">(qv::environment());
  return qv::call_method<"get_last_price">(board, qv::get<"_order_book_id">(self));
}

py::object prev_settle_price(py::handle self) {
  py::object env = qv::environment();
  py::object contract = instrument(self);
  py::object source = qv::get<"data_source">(env);
  return qv::call_method<"get_pre_settle_price">(source, contract, qv::get<"calendar_dt">(env));
}

// The day's change against the previous settlement price; NaN when there is
// no previous settlement price to measure against (missing or 0).
py::object markup(py::handle self) {
  const Number last = number(self, "last_price");
  const Number previous = number(self, "prev_settle_price");
  if (previous == Number::integer(0)) return qv::nan();
  return ((last - previous) / previous).to_python();
}

void update_settle_price(py::handle self) {
  py::object env = qv::environment();
  py::object contract = instrument(self);
  py::object source = qv::get<"data_source">(env);
  qv::set<"_settle_price">(self, qv::call_method<"get_settle_price">(source, contract, qv::get<"calendar_dt">(env)));
}

void apply_settlement(py::handle self) {
  qv::call_method<"start_settlement">(self);
  qv::call_method<"update_settle_price">(self);
  // Equal rates, and NaN on either side, take the new rate.
  py::object peak = qv::get<"_max_profit_rate">(self);
  if (!(peak > qv::get<"profit_rate">(self))) qv::set<"_max_profit_rate">(self, qv::get<"profit_rate">(self));
}

// The side's lots after the day: one old lot at the settlement price holding
// all the side's contracts (also when there are none), or, without a price,
// every lot kept at its own price.
template <typename Side>
void settle_lots(const Holding& holding, py::handle settle_price, bool priced) {
  py::handle self = holding.self();
  if (priced) {
    py::list collapsed;
    collapsed.append(py::make_tuple(settle_price, amount<Side>(holding).to_python()));
    qv::set<Side::old_lots>(self, collapsed);
  } else {
    qv::set<Side::old_lots>(self, qv::lots_kept_unsettled(qv::get<Side::today_lots>(self), qv::get<Side::old_lots>(self)));
  }
}

void init_position(py::handle self) {
  const Holding holding(self);
  py::object settle_price = qv::get<"_settle_price">(self);
  const bool priced = !qv::is_nan(settle_price);
  if (!priced) qv::warn_missing_settle_price(qv::get<"_order_book_id">(self));
  settle_lots<LongSide>(holding, settle_price, priced);
  settle_lots<ShortSide>(holding, settle_price, priced);
  qv::set<LongSide::today_lots>(self, py::list());
  qv::set<ShortSide::today_lots>(self, py::list());
  using DayTotals = qv::Fields<LongSide::transaction_cost, LongSide::realized_pnl, ShortSide::transaction_cost,
                               ShortSide::realized_pnl>;
  DayTotals::set_all(self, py::float_(0.0));
}

}  // namespace

void add_phases(qv::ClassBuilder& cls) {
  def_guarded_property(cls, "last_price", &getter<last_price_of>);
  cls.def_property("prev_settle_price", &prev_settle_price, "昨日结算价");
  def_guarded_property(cls, "markup", &markup, "当日涨跌幅");
  cls.def_property("datetime", [](py::handle) { return qv::get<"calendar_dt">(qv::environment()); })
      .def_property("date", [](py::handle) { return qv::get<"trading_dt">(qv::environment()); })
      .def("update_settle_price", &update_settle_price, py::arg("self"), "更新结算价")
      .def("start_settlement", [](py::handle self) { qv::set<"_is_settled">(self, py::bool_(true)); },
           py::arg("self"), "开始结算时就要按结算价计算holding_pnl了\n同时更新结算价格，否则价格为昨日的")
      .def("end_settlement", [](py::handle self) { qv::set<"_is_settled">(self, py::bool_(false)); },
           py::arg("self"), "每天开始交易前将持仓的结算状态重置")
      .def("update_trading_state",
           [](py::handle self) { qv::set<"_is_trading">(self, py::bool_(!qv::is_true(qv::get<"_is_trading">(self)))); },
           py::arg("self"))
      .def("apply_settlement", &apply_settlement, py::arg("self"), "开始结算时执行的方法")
      .def("init_position_state", [](py::handle self) { qv::call_method<"_init_position">(self); }, py::arg("self"))
      .def("_init_position", &init_position, py::arg("self"),
           "结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的仓,准备进入下一个交易日");
}

}  // namespace futures_holding
