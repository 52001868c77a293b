// Corporate actions of the stock account, once per trading day: cash
// dividends and bond coupons booked at book closure (reinvested at once or
// kept as receivables), receivables paid when due, and share splits.
#include <pybind11/pybind11.h>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace equity_account {
namespace {

py::object int_to_date(py::object d) {
  py::object divmod = qv::lookup("builtins", "divmod");
  auto [rest, day] = py::cast<std::pair<py::object, py::object>>(divmod(d, 100));
  auto [year, month] = py::cast<std::pair<py::object, py::object>>(divmod(rest, 100));
  return qv::lookup("datetime", "date")(py::arg("year") = year, py::arg("month") = month, py::arg("day") = day);
}

// The calendar date of a payable date given as a date, a date-time (pandas
// time stamps included), a YYYYMMDD integer or a date text; None when it is
// none of these.
py::object as_calendar_date(py::object value) {
  if (py::isinstance(value, qv::lookup("datetime", "datetime"))) return qv::call_method<"date">(value);
  if (py::isinstance(value, qv::lookup("datetime", "date"))) return value;
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) return int_to_date(value);
  if (py::isinstance<py::str>(value)) return qv::lookup("pandas", "Timestamp")(value).attr(qv::name<"date">())();
  return py::none();
}

// A receivable is due on the first trading date on or after its payable date,
// so a payable date that falls on a holiday is still paid.
bool is_due(py::handle receivable, py::object trading_date) {
  py::object payable = as_calendar_date(receivable["payable_date"]);
  if (payable.is_none()) return qv::equals(py::object(receivable["payable_date"]), trading_date);
  return payable <= trading_date;
}

py::object amount_of(py::handle receivable) {
  return py::object(receivable["quantity"]) * py::object(receivable["dividend_per_share"]);
}

void pay(py::object self, py::handle receivable) {
  py::object amount = amount_of(receivable);
  qv::set<"_dividend_value">(self, py::object(qv::get<"_dividend_value">(self)) + amount);
  qv::set<"_total_cash">(self, py::object(qv::get<"_total_cash">(self)) + amount);
}

// The previous trading day's close when it can price new shares, else None.
py::object reinvestment_price(py::object data_proxy, py::handle order_book_id, py::object previous_date) {
  py::object bar = qv::call_method<"get_bar">(data_proxy, order_book_id, previous_date);
  if (bar.is_none()) return py::none();
  py::object close = qv::get<"close">(bar);
  return qv::is_true(qv::lookup("tvquant.utils", "is_valid_price")(close)) ? close : py::none();
}

// Books a receivable. One record per instrument is all the stored state holds:
// an earlier receivable already due is paid first; one not yet due is folded
// into the new record, paid at the later of the two dates, so no money is lost.
void book_receivable(py::object self, py::handle order_book_id, py::object quantity, py::object per_share,
                     py::object payable_date, py::object trading_date) {
  py::object receivables = qv::get<"_dividend_receivable">(self);
  if (receivables.contains(order_book_id)) {
    py::object earlier = receivables[order_book_id];
    qv::call_method<"pop">(receivables, order_book_id);
    if (is_due(earlier, trading_date)) {
      pay(self, earlier);
    } else {
      per_share = per_share + amount_of(earlier) / quantity;
      py::object earlier_date = earlier["payable_date"];
      py::object a = as_calendar_date(earlier_date), b = as_calendar_date(payable_date);
      if (!a.is_none() && !b.is_none() && a > b) payable_date = earlier_date;
    }
  }
  py::dict receivable;
  receivable["quantity"] = quantity;
  receivable["dividend_per_share"] = per_share;
  receivable["payable_date"] = payable_date;
  receivables[order_book_id] = receivable;
}

void handle_book_closure(py::object self, py::object trading_date) {
  py::object env = global.get<"Environment">().attr(qv::name<"get_instance">())();
  py::object data_proxy = qv::get<"data_proxy">(env);
  py::object previous_date =
      qv::call_method<"get_previous_trading_date">(data_proxy, trading_date).attr(qv::name<"to_pydatetime">())().attr(qv::name<"date">())();
  py::object day_text = qv::call_method<"strftime">(trading_date, "%Y-%m-%d");
  py::object zero = py::int_(0);
  for (py::handle item : qv::get<"_positions">(self).attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object order_book_id = pair[0], holding = pair[1];
    if (qv::equals(qv::get<"quantity">(holding), zero)) continue;
    py::object record = qv::call_method<"get_dividend_by_book_date">(data_proxy, order_book_id, trading_date);
    if (record.is_none()) continue;
    py::object per_share, notice;
    if (qv::equals(qv::get<"_instrument">(holding).attr(qv::name<"type">()), py::str("cbond"))) {
      per_share = py::object(qv::get<"amount">(record)) * py::object(qv::get<"last_price">(holding));
      notice = py::str("{0}在{1}日发生了付息：本计息年度票面利率为{2}(含税)")
                   .format(order_book_id, day_text, qv::get<"amount">(record));
    } else {
      per_share = qv::get<"amount">(record);
      notice = py::str("{0}在{1}日发生了分红：每股税前分红{2}").format(order_book_id, day_text, per_share);
    }
    qv::call_method<"dividend_">(holding, per_share);
    py::object close = qv::is_true(qv::get<"config">(env).attr(qv::name<"extra">()).attr(qv::name<"dividend_reinvestment">()))
                           ? reinvestment_price(data_proxy, order_book_id, previous_date)
                           : py::none();
    if (!close.is_none()) {
      py::object shares = qv::lookup("builtins", "round")(py::object(qv::get<"quantity">(holding)) * per_share / close);
      qv::set<"_quantity">(holding, py::object(qv::get<"_quantity">(holding)) + shares);
    } else {
      book_receivable(self, order_book_id, qv::get<"quantity">(holding), per_share, qv::get<"ex_date">(record),
                      trading_date);
    }
    if (per_share > zero) global.get<"user_system_log">().attr(qv::name<"info">())(notice);
  }
}

void handle_payable(py::object self, py::object trading_date) {
  py::object receivables = qv::get<"_dividend_receivable">(self);
  py::list paid;
  for (py::handle item : qv::call_method<"items">(receivables)) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    if (!is_due(pair[1], trading_date)) continue;
    paid.append(pair[0]);
    pay(self, pair[1]);
  }
  for (py::handle order_book_id : paid) qv::call_method<"__delitem__">(receivables, order_book_id);
}

void handle_split(py::object self, py::object trading_date) {
  py::object data_proxy = global.get<"Environment">().attr(qv::name<"get_instance">())().attr(qv::name<"data_proxy">());
  py::object day_text = qv::call_method<"strftime">(trading_date, "%Y-%m-%d");
  for (py::handle item : qv::get<"_positions">(self).attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object ratio = qv::call_method<"get_split_by_ex_date">(data_proxy, pair[0], trading_date);
    if (ratio.is_none()) continue;
    pair[1].attr(qv::name<"split_">())(ratio);
    qv::set<"_dividend_stock">(self, py::object(qv::get<"_dividend_stock">(self)) + py::object(pair[1].attr(qv::name<"_quantity">())));
    if (ratio > py::int_(1))
      global.get<"user_system_log">().attr(qv::name<"info">())(
          py::str("{0}在{1}日发生了转增股：每股变成{2:.2f}股").format(pair[0], day_text, ratio));
  }
}

void on_dividend_split(py::object self, py::object) {
  py::object trading_date = global.get<"Environment">().attr(qv::name<"get_instance">())().attr(qv::name<"trading_dt">()).attr(qv::name<"date">())();
  qv::call_method<"_handle_dividend_book_closure">(self, trading_date);
  qv::call_method<"_handle_dividend_payable">(self, trading_date);
  qv::call_method<"_handle_split">(self, trading_date);
}

}  // namespace

void add_dividend_members(qv::ClassBuilder& cls) {
  cls.def("_on_dividend_split", &on_dividend_split, py::arg("self"), py::arg("event"))
      .def("_handle_dividend_book_closure", &handle_book_closure, py::arg("self"), py::arg("trading_date"))
      .def("_handle_dividend_payable", &handle_payable, py::arg("self"), py::arg("trading_date"))
      .def("_handle_split", &handle_split, py::arg("self"), py::arg("trading_date"))
      .def_staticmethod("_int_to_date", &int_to_date, py::arg("d"))
      .def_field_property("dividend_value", "_dividend_value")
      .def_field_property("dividend_stock", "_dividend_stock");
}

}  // namespace equity_account
