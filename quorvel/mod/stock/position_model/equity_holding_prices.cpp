// EquityHolding: last and previous close prices, valuation, the display row
// and the retired properties.
#include <pybind11/pybind11.h>

#include <string>

#include "equity_holding_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"

namespace equity_holding {
namespace {

py::object price_board() { return qv::get<"price_board">(qv::environment()); }

// The cached last price, or the board's current one when none is cached; the
// board's answer is not stored.
py::object last_price(py::object self) {
  py::object cached = qv::get<"_last_price">(self);
  if (!qv::is_nan(cached)) return cached;
  return qv::call_method<"get_last_price">(price_board(), qv::get<"_order_book_id">(self));
}

// Which price an event gives the holdings: the board's latest, its close, or
// none (the cached price cleared, so that reads ask the board).
enum class PriceTaken : long { latest, close, cleared };

// What a refresh for `event` shares across holdings: the price board and the
// price the event gives, as a pair (board, PriceTaken).
py::object price_refresh(py::handle event, const Imports& imports) {
  py::object board = price_board();
  PriceTaken taken = PriceTaken::latest;
  if (!event.is_none()) {
    py::object event_type = qv::get<"event_type">(event);
    if (is_member(event_type, imports.settlement) || is_member(event_type, imports.before_trading))
      taken = PriceTaken::close;
    else if (is_member(event_type, imports.post_before_trading))
      taken = PriceTaken::cleared;
  }
  return py::make_tuple(board, static_cast<long>(taken));
}

// Refreshes the cached last price as `refresh` says. A NaN answer from the
// board never replaces a cached price; only post-before-trading clears it.
void refresh_price(py::handle self, py::handle refresh) {
  const auto taken = static_cast<PriceTaken>(PyLong_AsLong(PyTuple_GET_ITEM(refresh.ptr(), 1)));
  if (taken == PriceTaken::cleared) {
    qv::set<"_last_price">(self, qv::nan());
    return;
  }
  py::handle board = PyTuple_GET_ITEM(refresh.ptr(), 0);
  py::object order_book_id = qv::get<"_order_book_id">(self);
  py::object price = taken == PriceTaken::close ? qv::call_method<"get_close_price">(board, order_book_id)
                                                : qv::call_method<"get_last_price">(board, order_book_id);
  if (!qv::is_nan(price)) qv::set<"_last_price">(self, price);
}

py::object avg_price(py::object self) {
  py::object average = qv::get<"_avg_price">(self);
  if (qv::is_nan_or_inf(average)) return py::int_(0);
  return average;
}

py::object pnl(py::object self) {
  const qv::Number quantity = qv::Number::from(qv::get<"_quantity">(self));
  const qv::Number last = qv::Number::from(qv::get<"last_price">(self));
  py::object result = (quantity * (last - qv::Number::from(qv::get<"_avg_price">(self)))).to_python();
  if (qv::is_nan_or_inf(result)) return py::int_(0);
  return result;
}

// Read by the engine's account sum for every holding.
py::object market_value(py::object self) {
  const qv::Number quantity = qv::Number::from(qv::get<"_quantity">(self));
  return (quantity * qv::Number::from(qv::get<"last_price">(self))).to_python();
}

py::object sellable(py::object self) {
  return qv::get<"_quantity">(self) - qv::get<"_non_closable">(self) - qv::get<"_frozen">(self);
}

// The holding's share of the stock account's total value (not the portfolio's).
py::object value_percent(py::object self, const Imports& imports) {
  py::object accounts = qv::environment().attr(qv::name<"portfolio">()).attr(qv::name<"accounts">());
  py::object stock = imports.default_account_type.attr(qv::name<"STOCK">()).attr(qv::name<"name">());
  if (!accounts.contains(stock)) return py::int_(0);
  py::object total_value = accounts[stock].attr(qv::name<"total_value">());
  if (qv::equals(total_value, py::int_(0))) return py::int_(0);
  return qv::get<"market_value">(self) / total_value;
}

// The previous close, adjusted for a dividend booked and a split effective on
// the current calendar date: (close - dividend) / ratio.
py::object prev_close_price(py::object self) {
  py::object env = qv::get<"_env">(self);
  py::object order_book_id = qv::get<"_order_book_id">(self);
  py::object instrument = qv::call_method<"get_instrument">(env, order_book_id);
  py::object prev_close = qv::get<"data_source">(env).attr(qv::name<"get_pre_close_price">())(instrument, qv::get<"calendar_dt">(env));
  py::object calendar_date = qv::get<"calendar_dt">(env).attr(qv::name<"date">())();
  py::object data_proxy = qv::get<"data_proxy">(env);
  py::object dividend = qv::call_method<"get_dividend_by_book_date">(data_proxy, order_book_id, calendar_date);
  prev_close -= qv::getattr_or(dividend, "amount", py::int_(0));
  py::object ratio = qv::call_method<"get_split_by_ex_date">(data_proxy, order_book_id, calendar_date);
  prev_close /= py::bool_(ratio) ? ratio : py::object(py::int_(1));
  return prev_close;
}

// A previous close of 0 has no meaningful change: NaN, so that the display row
// and the text form still answer.
py::object markup(py::object self) {
  py::object last = qv::get<"last_price">(self);
  py::object prev_close = qv::get<"prev_close_price">(self);
  if (qv::equals(prev_close, py::int_(0))) return qv::nan();
  return (last - prev_close) / prev_close;
}

py::list output_json(py::object self) {
  py::dict row;
  row["symbol_ty"] = "CUSTOM";
  row["asset_code"] = qv::get<"order_book_id">(self);
  row["profit_and_loss"] = qv::get<"pnl">(self);
  row["avg_price"] = qv::get<"avg_price">(self);
  row["close_price"] = qv::get<"last_price">(self);
  row["pos_amount"] = qv::get<"quantity">(self);
  row["pos_value"] = qv::get<"market_value">(self);
  row["pos_type"] = "STOCK";
  row["markup"] = qv::get<"markup">(self);
  py::list rows;
  if (py::object(row["pos_amount"]) > py::int_(0)) rows.append(row);
  return rows;
}

// A retired property: every read warns the user, then answers. The text goes
// through the module's `_` and `user_system_log` as they are bound at the read.
template <typename Value>
void add_abandoned(qv::ClassBuilder& cls, const char* name, const std::string& doc, Value value) {
  std::string qualified = std::string("equity_holding.") + name;
  cls.def_property(
      name,
      [qualified, value](py::object self) -> py::object {
        py::object text = global.get<"_">()("[abandon] {} is no longer valid.").attr(qv::name<"format">())(qualified);
        global.get<"user_system_log">().attr(qv::name<"warn">())(text);
        return value(self);
      },
      doc.c_str());
}

}  // namespace

void add_prices_and_valuation(qv::ClassBuilder& cls, const Imports& imports) {
  py::object guarded = imports.update_invalid_nan;
  cls.def_field_property("quantity", "_quantity", qv::framed_doc("[int] 当前持仓股数").c_str())
      .def_decorated_property("avg_price", guarded, [](py::object self) { return avg_price(self); },
                              qv::framed_doc("[float] 获得该持仓的买入均价，计算方法为每次买入的数量做加权平均").c_str())
      .def_decorated_property("pnl", guarded, [](py::object self) { return pnl(self); })
      .def_property("sellable", &sellable,
                    qv::framed_doc("[int] 该仓位可卖出股数。T＋1的市场中sellable = 所有持仓 - 今日买入的仓位 - 已冻结").c_str())
      .def_decorated_property("market_value", guarded, [](py::object self) { return market_value(self); })
      .def_field_property("transaction_cost", "_transaction_cost")
      .def_property("value_percent", [imports](py::object self) { return value_percent(self, imports); },
                    qv::framed_doc("[float] 获得该持仓的实时市场价值在股票投资组合价值中所占比例，取值范围[0, 1]").c_str())
      .def_property("prev_close_price", &prev_close_price,
                    qv::framed_doc("昨日结算价\n        :return: float").c_str())
      .def_decorated_property("markup", guarded, &markup,
                              qv::framed_doc("当日涨跌幅\n        :return: float").c_str())
      .def_decorated_property("last_price", guarded, [](py::object self) { return last_price(self); })
      .def_loop_method(
          "update_last_price", [imports](py::handle event) { return price_refresh(event, imports); },
          [](py::handle self, py::handle refresh) { refresh_price(self, refresh); }, py::arg("self"),
          py::arg("event") = py::none())
      .def("output_json", &output_json, py::arg("self"),
           py::doc(qv::framed_doc("输出到web展示的字段\n        symbol_ty: 'CUSTOM'代表定制直接字段展示").c_str()));

  const std::string retired = qv::framed_doc("[已弃用]");
  add_abandoned(cls, "bought_quantity", retired, [](py::object self) { return qv::get<"_quantity">(self); });
  add_abandoned(cls, "sold_quantity", retired, [](py::object) { return py::object(py::int_(0)); });
  add_abandoned(cls, "bought_value", retired,
                [](py::object self) { return qv::get<"_quantity">(self) * qv::get<"_avg_price">(self); });
  add_abandoned(cls, "sold_value", retired, [](py::object) { return py::object(py::int_(0)); });
  add_abandoned(cls, "average_cost", qv::framed_doc("[已弃用] 请使用 avg_price 获取持仓买入均价"),
                [](py::object self) { return qv::get<"_avg_price">(self); });
}

}  // namespace equity_holding
