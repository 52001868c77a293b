// The stock account's trading day: last prices refreshed at the phases of the
// day, and the settlement that closes it (highest profit rate, delisted and
// empty holdings, the holdings' own settlement, the day's tallies, the daily
// value row of the broker).
#include <pybind11/pybind11.h>

#include <cmath>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"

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
    self.attr("_last_valid_prices") = prices;
  }
  return prices;
}

void update_last_price(py::object self, py::object event) {
  py::dict remembered = last_valid_prices(self);
  py::object is_valid_price = qv::lookup("tvquant.utils", "is_valid_price");
  for (py::handle holding : self.attr("_positions").attr("values")()) {
    holding.attr("update_last_price")(event);
    // Only the stored price: reading `last_price` would ask the price board.
    py::object stored = qv::getattr_or(holding, "_last_price", py::none());
    if (qv::is_true(is_valid_price(stored))) remembered[holding.attr("order_book_id")] = stored;
  }
}

void before_trading(py::object self, py::object event) { self.attr("_update_last_price")(event); }

// What a delisted holding returns as cash: its market value, or, when that is
// not a number, its quantity at the last usable price (then the average
// price); a warning says so. Cash never takes a NaN.
py::object delisting_credit(py::object self, py::handle holding) {
  py::object value = holding.attr("market_value");
  if (is_finite_number(value)) return value;
  py::object order_book_id = holding.attr("order_book_id");
  py::object price = last_valid_prices(self).attr("get")(order_book_id, py::none());
  if (price.is_none() || !is_finite_number(price)) price = qv::getattr_or(holding, "_avg_price", py::none());
  if (price.is_none() || !is_finite_number(price)) price = py::int_(0);
  global("user_system_log").attr("warn")(
      global("_")("{order_book_id} has no price at delisting, credited at its last valid price {price}")
          .attr("format")(py::arg("order_book_id") = order_book_id, py::arg("price") = price));
  return py::object(holding.attr("quantity")) * price;
}

void on_settlement(py::object self, py::object event) {
  self.attr("_update_last_price")(event);
  py::object profit_rate = self.attr("profit_rate");
  if (!(py::object(self.attr("_max_profit_rate")) > profit_rate)) self.attr("_max_profit_rate") = profit_rate;

  py::object env = global("Environment").attr("get_instance")();
  py::object positions = self.attr("_positions");
  py::object zero = py::int_(0);
  for (py::handle holding : py::list(positions.attr("values")())) {
    py::object order_book_id = holding.attr("order_book_id");
    py::object quantity = holding.attr("quantity");
    if (qv::is_true(holding.attr("is_de_listed")()) && !qv::equals(quantity, zero)) {
      if (qv::is_true(holding.attr("cash_return_by_stock_delisted")))
        self.attr("_total_cash") = py::object(self.attr("_total_cash")) + delisting_credit(self, holding);
      global("user_system_log").attr("warn")(
          global("_")("{order_book_id} is expired, close all positions by system")
              .attr("format")(py::arg("order_book_id") = order_book_id));
      positions.attr("pop")(order_book_id, py::none());
      last_valid_prices(self).attr("pop")(order_book_id, py::none());
    } else if (qv::equals(quantity, zero)) {
      positions.attr("pop")(order_book_id, py::none());
      last_valid_prices(self).attr("pop")(order_book_id, py::none());
    } else {
      holding.attr("apply_settlement")();
    }
  }
  self.attr("_transaction_cost") = zero;
  self.attr("_backward_trade_set").attr("clear")();
  py::object day = env.attr("calendar_dt").attr("date")().attr("strftime")("%Y%m%d");
  env.attr("broker").attr("all_assers").attr("append")(py::make_tuple(day, env.attr("portfolio").attr("total_value")));
}

}  // namespace

void add_daily_members(qv::ClassBuilder& cls) {
  cls.def("_before_trading", &before_trading, py::arg("self"), py::arg("event"))
      .def("_update_last_price", &update_last_price, py::arg("self"), py::arg("event"))
      .def("_on_settlement", &on_settlement, py::arg("self"), py::arg("event"));
}

}  // namespace equity_account
