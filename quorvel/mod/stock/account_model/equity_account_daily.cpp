// The stock account's trading day: last prices refreshed at the phases of the
// day, and the settlement that closes it (highest profit rate, delisted and
// empty holdings, the holdings' own settlement, the day's tallies, the daily
// value row of the broker).
#include <pybind11/pybind11.h>

#include <cmath>

#include "equity_account_parts.hpp"
#include "qv/host_internals.hpp"
#include "qv/loop_forms.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace equity_account {
namespace {

// Clears the host's pending error when it says the value is no number (an
// Exception); an interrupt, an exit or a memory error is raised on.
void clear_not_a_number() {
  py::error_already_set error;
  if (!qv::is_ordinary(error)) throw error;
}

// A finite real number (a price or a value that cash can take).
bool is_finite_number(py::handle value) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
    PyObject* to_float = nullptr;
    const int found = qv::optional_attr(value, qv::name<"__float__">(), &to_float);
    if (found < 0) clear_not_a_number();  // by hand: a lookup that fails means no number too
    if (found <= 0) return false;
    Py_DECREF(to_float);
  }
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {  // by hand: -1.0 is also a value
    clear_not_a_number();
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
    qv::set<"_last_valid_prices">(self, prices);
  }
  return prices;
}

// Whether a holding's stored price is usable: a finite float above zero is;
// anything else the engine's `is_valid_price` decides.
bool is_usable_price(py::handle price, py::handle is_valid_price) {
  if (PyFloat_CheckExact(price.ptr())) {
    const double value = PyFloat_AS_DOUBLE(price.ptr());
    if (std::isfinite(value) && value > 0) return true;
  }
  return qv::is_true(qv::call(is_valid_price, price));
}

void update_last_price(py::object self, py::object event) {
  py::dict remembered = last_valid_prices(self);
  py::object is_valid_price = qv::global<"tvquant.utils", "is_valid_price">();
  // The environment, the price board and the event's kind are the same for
  // every holding: our holdings take them once per refresh.
  qv::LoopCall<"update_last_price"> refresh({event.ptr()});
  for (py::handle holding : qv::call_method<"values">(qv::get<"_positions">(self))) {
    refresh(holding);
    // Only the stored price: reading `last_price` would ask the price board.
    py::object stored = qv::get_or<"_last_price">(holding, py::none());
    if (is_usable_price(stored, is_valid_price)) remembered[qv::get<"order_book_id">(holding)] = stored;
  }
}

void before_trading(py::object self, py::object event) { qv::call_method<"_update_last_price">(self, event); }

// What a delisted holding returns as cash: its market value, or, when that is
// not a number, its quantity at the last usable price (then the average
// price); a warning says so. Cash never takes a NaN.
py::object delisting_credit(py::object self, py::handle holding) {
  py::object value = qv::get<"market_value">(holding);
  if (is_finite_number(value)) return value;
  py::object order_book_id = qv::get<"order_book_id">(holding);
  py::object price = last_valid_prices(self).attr(qv::name<"get">())(order_book_id, py::none());
  if (price.is_none() || !is_finite_number(price)) price = qv::getattr_or(holding, "_avg_price", py::none());
  if (price.is_none() || !is_finite_number(price)) price = py::int_(0);
  global.get<"user_system_log">().attr(qv::name<"warn">())(
      global.get<"_">()("{order_book_id} has no price at delisting, credited at its last valid price {price}")
          .attr(qv::name<"format">())(py::arg("order_book_id") = order_book_id, py::arg("price") = price));
  return py::object(qv::get<"quantity">(holding)) * price;
}

void on_settlement(py::object self, py::object event) {
  qv::call_method<"_update_last_price">(self, event);
  py::object profit_rate = qv::get<"profit_rate">(self);
  if (!(py::object(qv::get<"_max_profit_rate">(self)) > profit_rate)) qv::set<"_max_profit_rate">(self, profit_rate);

  py::object env = global.get<"Environment">().attr(qv::name<"get_instance">())();
  py::object positions = qv::get<"_positions">(self);
  py::object zero = py::int_(0);
  for (py::handle holding : py::list(qv::call_method<"values">(positions))) {
    py::object order_book_id = qv::get<"order_book_id">(holding);
    py::object quantity = qv::get<"quantity">(holding);
    if (qv::is_true(qv::call_method<"is_de_listed">(holding)) && !qv::equals(quantity, zero)) {
      if (qv::is_true(qv::get<"cash_return_by_stock_delisted">(holding)))
        qv::set<"_total_cash">(self, py::object(qv::get<"_total_cash">(self)) + delisting_credit(self, holding));
      global.get<"user_system_log">().attr(qv::name<"warn">())(
          global.get<"_">()("{order_book_id} is expired, close all positions by system")
              .attr(qv::name<"format">())(py::arg("order_book_id") = order_book_id));
      qv::call_method<"pop">(positions, order_book_id, py::none());
      last_valid_prices(self).attr(qv::name<"pop">())(order_book_id, py::none());
    } else if (qv::equals(quantity, zero)) {
      qv::call_method<"pop">(positions, order_book_id, py::none());
      last_valid_prices(self).attr(qv::name<"pop">())(order_book_id, py::none());
    } else {
      qv::call_method<"apply_settlement">(holding);
    }
  }
  qv::set<"_transaction_cost">(self, zero);
  qv::get<"_backward_trade_set">(self).attr(qv::name<"clear">())();
  py::object day = qv::get<"calendar_dt">(env).attr(qv::name<"date">())().attr(qv::name<"strftime">())("%Y%m%d");
  qv::get<"broker">(env).attr(qv::name<"all_assers">()).attr(qv::name<"append">())(py::make_tuple(day, qv::get<"portfolio">(env).attr(qv::name<"total_value">())));
}

}  // namespace

void add_daily_members(qv::ClassBuilder& cls) {
  cls.def("_before_trading", &before_trading, py::arg("self"), py::arg("event"))
      .def("_update_last_price", &update_last_price, py::arg("self"), py::arg("event"))
      .def("_on_settlement", &on_settlement, py::arg("self"), py::arg("event"));
}

}  // namespace equity_account
