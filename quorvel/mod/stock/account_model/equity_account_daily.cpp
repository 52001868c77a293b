// The stock account's trading day: last prices refreshed at the phases of the
// day, and the settlement that closes it (highest profit rate, delisted and
// empty holdings, the holdings' own settlement, the day's tallies, the daily
// value row of the broker).
#include <pybind11/pybind11.h>

#include <cmath>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace equity_account {
namespace {

// A finite real number (a price or a value that cash can take).
bool is_finite_number(py::handle value) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !PyObject_HasAttrString(value.ptr(), "__float__"))
    return false;
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return std::isfinite(number);
}

// The last usable price seen for each holding, by order_book_id. A delisted
// instrument usually has no bar on its last day, so the price refreshed at
// settlement is often missing; its holding is then credited at this price.
py::dict last_valid_prices(py::object self) {
  py::object prices = qv::getattr_or(self, "_last_valid_prices", py::none());
  if (!py::isinstance<py::dict>(prices)) {
    prices = py::dict();
    self.attr(qv::name<"_last_valid_prices">()) = prices;
  }
  return prices;
}

void update_last_price(py::object self, py::object event) {
  py::dict remembered = last_valid_prices(self);
  py::object is_valid_price = qv::lookup("tvquant.utils", "is_valid_price");
  for (py::handle holding : self.attr(qv::name<"_positions">()).attr(qv::name<"values">())()) {
    holding.attr(qv::name<"update_last_price">())(event);
    // Only the stored price: reading `last_price` would ask the price board.
    py::object stored = qv::getattr_or(holding, "_last_price", py::none());
    if (qv::is_true(is_valid_price(stored))) remembered[holding.attr(qv::name<"order_book_id">())] = stored;
  }
}

void before_trading(py::object self, py::object event) { self.attr(qv::name<"_update_last_price">())(event); }

// What a delisted holding returns as cash: its market value, or, when that is
// not a number, its quantity at the last usable price (then the average
// price); a warning says so. Cash never takes a NaN.
py::object delisting_credit(py::object self, py::handle holding) {
  py::object value = holding.attr(qv::name<"market_value">());
  if (is_finite_number(value)) return value;
  py::object order_book_id = holding.attr(qv::name<"order_book_id">());
  py::object price = last_valid_prices(self).attr(qv::name<"get">())(order_book_id, py::none());
  if (price.is_none() || !is_finite_number(price)) price = qv::getattr_or(holding, "_avg_price", py::none());
  if (price.is_none() || !is_finite_number(price)) price = py::int_(0);
  global("user_system_log").attr(qv::name<"warn">())(
      global("_")("{order_book_id} has no price at delisting, credited at its last valid price {price}")
          .attr(qv::name<"format">())(py::arg("order_book_id") = order_book_id, py::arg("price") = price));
  return py::object(holding.attr(qv::name<"quantity">())) * price;
}

void on_settlement(py::object self, py::object event) {
  self.attr(qv::name<"_update_last_price">())(event);
  py::object profit_rate = self.attr(qv::name<"profit_rate">());
  if (!(py::object(self.attr(qv::name<"_max_profit_rate">())) > profit_rate)) self.attr(qv::name<"_max_profit_rate">()) = profit_rate;

  py::object env = global("Environment").attr(qv::name<"get_instance">())();
  py::object positions = self.attr(qv::name<"_positions">());
  py::object zero = py::int_(0);
  for (py::handle holding : py::list(positions.attr(qv::name<"values">())())) {
    py::object order_book_id = holding.attr(qv::name<"order_book_id">());
    py::object quantity = holding.attr(qv::name<"quantity">());
    if (qv::is_true(holding.attr(qv::name<"is_de_listed">())()) && !qv::equals(quantity, zero)) {
      if (qv::is_true(holding.attr(qv::name<"cash_return_by_stock_delisted">())))
        self.attr(qv::name<"_total_cash">()) = py::object(self.attr(qv::name<"_total_cash">())) + delisting_credit(self, holding);
      global("user_system_log").attr(qv::name<"warn">())(
          global("_")("{order_book_id} is expired, close all positions by system")
              .attr(qv::name<"format">())(py::arg("order_book_id") = order_book_id));
      positions.attr(qv::name<"pop">())(order_book_id, py::none());
      last_valid_prices(self).attr(qv::name<"pop">())(order_book_id, py::none());
    } else if (qv::equals(quantity, zero)) {
      positions.attr(qv::name<"pop">())(order_book_id, py::none());
      last_valid_prices(self).attr(qv::name<"pop">())(order_book_id, py::none());
    } else {
      holding.attr(qv::name<"apply_settlement">())();
    }
  }
  self.attr(qv::name<"_transaction_cost">()) = zero;
  self.attr(qv::name<"_backward_trade_set">()).attr(qv::name<"clear">())();
  py::object day = env.attr(qv::name<"calendar_dt">()).attr(qv::name<"date">())().attr(qv::name<"strftime">())("%Y%m%d");
  env.attr(qv::name<"broker">()).attr(qv::name<"all_assers">()).attr(qv::name<"append">())(py::make_tuple(day, env.attr(qv::name<"portfolio">()).attr(qv::name<"total_value">())));
}

}  // namespace

void add_daily_members(qv::ClassBuilder& cls) {
  cls.def("_before_trading", &before_trading, py::arg("self"), py::arg("event"))
      .def("_update_last_price", &update_last_price, py::arg("self"), py::arg("event"))
      .def("_on_settlement", &on_settlement, py::arg("self"), py::arg("event"));
}

}  // namespace equity_account
