// FuturesHolding: prices, clock and phase flags, and the daily settlement.
//
// One trading day: fills while trading; apply_settlement when settlement
// starts (settled: prices and margins at the settlement price, which is
// fetched now, and the peak profit rate raised); init_position_state after the
// after-trading phase (each side's lots collapse into one old lot at the
// settlement price, the day's costs and realised profit are cleared);
// end_settlement before the next day's trading.
#include "futures_holding.hpp"
#include "qv/lots.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace {

using qv::Number;

py::object last_price(py::handle self) {
  if (qv::is_true(qv::get<"_is_settled">(self))) return qv::get<"_settle_price">(self);
  return qv::environment().attr(qv::name<"price_board">()).attr(qv::name<"get_last_price">())(qv::get<"_order_book_id">(self));
}

py::object prev_settle_price(py::handle self) {
  py::object env = qv::environment();
  py::object contract = instrument(self);
  return qv::get<"data_source">(env).attr(qv::name<"get_pre_settle_price">())(contract, qv::get<"calendar_dt">(env));
}

// The day's change against the previous settlement price; NaN when there is
// no previous settlement price to measure against (missing or 0).
py::object markup(py::handle self) {
  const Number last = number(self, "last_price");
  const Number previous = number(self, "prev_settle_price");
  if (previous == Number::integer(0)) return qv::nan();
  return ((last - previous) / previous).to_python();
}

void set_flag(py::handle self, const char* flag, bool value) { qv::attr(self, flag) = py::bool_(value); }

void update_settle_price(py::object self) {
  py::object env = qv::environment();
  py::object contract = instrument(self);
  qv::set<"_settle_price">(self, qv::get<"data_source">(env).attr(qv::name<"get_settle_price">())(contract, qv::get<"calendar_dt">(env)));
}

void apply_settlement(py::object self) {
  qv::call_method<"start_settlement">(self);
  qv::call_method<"update_settle_price">(self);
  // Equal rates, and NaN on either side, take the new rate.
  py::object peak = qv::get<"_max_profit_rate">(self);
  if (!(peak > qv::get<"profit_rate">(self))) qv::set<"_max_profit_rate">(self, qv::get<"profit_rate">(self));
}

// One old lot at the settlement price holds all the side's contracts, also
// when there are none.
void collapse_at(py::handle self, const SideNames& side, py::handle settle_price) {
  py::list collapsed;
  collapsed.append(py::make_tuple(settle_price, qv::attr(self, side.amount)));
  qv::attr(self, side.old_lots) = collapsed;
}

void init_position(py::object self) {
  py::object settle_price = qv::get<"_settle_price">(self);
  const bool priced = !qv::is_nan(settle_price);
  if (!priced) qv::warn_missing_settle_price(qv::get<"_order_book_id">(self));
  for (const SideNames* side : {&kLongSide, &kShortSide}) {
    if (priced) {
      collapse_at(self, *side, settle_price);
    } else {
      qv::attr(self, side->old_lots) = qv::lots_kept_unsettled(qv::attr(self, side->today_lots), qv::attr(self, side->old_lots));
    }
  }
  for (const SideNames* side : {&kLongSide, &kShortSide}) qv::attr(self, side->today_lots) = py::list();
  for (const SideNames* side : {&kLongSide, &kShortSide}) {
    qv::attr(self, side->transaction_cost) = py::float_(0.0);
    qv::attr(self, side->realized_pnl) = py::float_(0.0);
  }
}

}  // namespace

void add_phases(qv::ClassBuilder& cls) {
  def_guarded_property(cls, "last_price", [](py::object self) { return last_price(self); });
  cls.def_property("prev_settle_price", [](py::object self) { return prev_settle_price(self); }, "昨日结算价");
  def_guarded_property(cls, "markup", [](py::object self) { return markup(self); }, "当日涨跌幅");
  cls.def_property("datetime", [](py::object) -> py::object { return qv::environment().attr(qv::name<"calendar_dt">()); })
      .def_property("date", [](py::object) -> py::object { return qv::environment().attr(qv::name<"trading_dt">()); })
      .def("update_settle_price", &update_settle_price, py::arg("self"), "更新结算价")
      .def("start_settlement", [](py::object self) { set_flag(self, "_is_settled", true); }, py::arg("self"),
           "开始结算时就要按结算价计算holding_pnl了\n同时更新结算价格，否则价格为昨日的")
      .def("end_settlement", [](py::object self) { set_flag(self, "_is_settled", false); }, py::arg("self"),
           "每天开始交易前将持仓的结算状态重置")
      .def("update_trading_state",
           [](py::object self) { set_flag(self, "_is_trading", !qv::is_true(qv::get<"_is_trading">(self))); },
           py::arg("self"))
      .def("apply_settlement", &apply_settlement, py::arg("self"), "开始结算时执行的方法")
      .def("init_position_state", [](py::object self) { qv::call_method<"_init_position">(self); }, py::arg("self"))
      .def("_init_position", &init_position, py::arg("self"),
           "结算完成，在after_trading以后，需要对position初始化，今日的仓变为昨日的仓,准备进入下一个交易日");
}

}  // namespace futures_holding
