// The day's phases and where the holding's price comes from in each: the
// settle price while settled, the last price (or the previous settle) before
// the day starts, the board's open price while trading. A price fetched on a
// miss is returned, never stored; only the update methods fill the caches.
#include "holding.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace options_holding {
namespace {

py::object settle_price_on(py::handle env, py::handle instrument, py::handle date) {
  return qv::get<"data_source">(env).attr(qv::name<"get_settle_price">())(instrument, date);
}

py::object previous_trading_date(py::handle env) {
  return qv::get<"data_source">(env).attr(qv::name<"get_pre_trade_date">())(qv::get<"calendar_dt">(env));
}

py::object prev_settle_price(py::handle self) {
  py::object env = environment();
  py::object record = qv::call_method<"get_instrument">(env, qv::get<"_order_book_id">(self));
  return qv::get<"data_source">(env).attr(qv::name<"get_pre_settle_price">())(record, qv::get<"calendar_dt">(env));
}

// The day's change against the previous settle price; NaN when that is 0,
// where there is no change to speak of (and the display rows must not fail).
py::object markup(py::handle self) {
  Number price = Number::from(last_price(self));
  Number difference = price - Number::from(prev_settle_price(self));
  Number base = Number::from(prev_settle_price(self));
  if (base == Number::integer(0)) return qv::nan();
  return (difference / base).to_python();
}

// True on the contract's expiry day and on every day after it.
bool is_expired(py::handle self) {
  py::object expiry_date = environment().attr(qv::name<"get_instrument">())(qv::get<"_order_book_id">(self)).attr(qv::name<"expiry_date">());
  py::object current_date = environment().attr(qv::name<"trading_dt">());
  const int expired = qv::checked_status(PyObject_RichCompareBool(qv::call_method<"date">(current_date).ptr(), qv::call_method<"date">(expiry_date).ptr(), Py_GE));
  return expired == 1;
}

void update_last_price(py::object self) {
  py::object price = environment().attr(qv::name<"price_board">()).attr(qv::name<"get_open_price">())(qv::get<"_order_book_id">(self));
  if (is_present(price)) qv::set<"_last_price">(self, price);
}

void update_settle_price(py::object self) {
  py::object env = environment();
  py::object record = qv::call_method<"get_instrument">(env, qv::get<"_order_book_id">(self));
  py::object price = settle_price_on(env, record, qv::get<"calendar_dt">(env));
  if (is_present(price)) qv::set<"_settle_price">(self, price);
}

// A phase method sets its one flag and nothing else.
template <bool value>
void set_flag(qv::ClassBuilder& cls, const char* method, const char* flag) {
  cls.def(method, [flag](py::object self) { self.attr(flag) = py::bool_(value); }, py::arg("self"));
}

}  // namespace

bool is_present(py::handle price) { return Number::from(price).equals_itself(); }

py::object last_price(py::handle self) {
  py::object env = environment();
  py::object record = qv::call_method<"get_instrument">(env, qv::get<"_order_book_id">(self));
  if (qv::is_true(qv::get<"_is_settled">(self))) {
    py::object settle = qv::get<"_settle_price">(self);
    return is_present(settle) ? settle : settle_price_on(env, record, qv::get<"calendar_dt">(env));
  }
  if (qv::is_true(qv::get<"_is_pre_before_trading">(self))) {
    py::object previous_day = previous_trading_date(env);
    py::object last = qv::get<"_last_price">(self);
    return is_present(last) ? last : settle_price_on(env, record, previous_day);
  }
  if (qv::is_true(qv::get<"_is_before_trading">(self))) {
    py::object previous_day = previous_trading_date(env);
    py::object settle = qv::get<"_settle_price">(self);
    return is_present(settle) ? settle : settle_price_on(env, record, previous_day);
  }
  py::object last = qv::get<"_last_price">(self);
  return is_present(last) ? last : qv::get<"price_board">(env).attr(qv::name<"get_open_price">())(qv::get<"_order_book_id">(self));
}

void add_prices_and_phases(qv::ClassBuilder& cls) {
  cls.def("is_expired", &is_expired, py::arg("self"));
  set_flag<true>(cls, "start_settlement", "_is_settled");
  set_flag<false>(cls, "end_settlement", "_is_settled");
  set_flag<true>(cls, "start_pre_before_trading", "_is_pre_before_trading");
  set_flag<false>(cls, "end_pre_before_trading", "_is_pre_before_trading");
  set_flag<true>(cls, "start_before_trading", "_is_before_trading");
  set_flag<false>(cls, "end_before_trading", "_is_before_trading");
  cls.def("update_last_price", &update_last_price, py::arg("self"))
      .def("update_settle_price", &update_settle_price, py::arg("self"))
      .def_property("last_price", [](py::object self) { return last_price(self); })
      .def_property("prev_settle_price", [](py::object self) { return prev_settle_price(self); })
      .def_property("markup", [](py::object self) { return markup(self); });
}

}  // namespace options_holding
