// quorvel.mod.stock.data.equity_price_board: the run's price board, answering
// each price of one instrument at the run's current time from the bar map.
//
// Everything is read at the call: the bar map's time and bar, the environment,
// the data source. Two questions may read a record of the data source instead
// of the current bar, steered by the run frequency and by the bar name the
// current time may carry ("open_auction" for the opening call auction,
// "open_bar"). Where there is no price the answer is NaN, except in the two
// quote getters, which answer the integer 0.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

qv::ModuleGlobals globals;

py::object current_time(py::handle self) { return qv::get<"dt">(qv::get<"_bar_dict">(self)); }

py::object bar_of(py::handle self, py::handle order_book_id) {
  return qv::get<"_bar_dict">(self)[order_book_id];
}

// The time's bar name, or None when it carries none (or there is no time).
py::object bar_name(py::handle time) { return qv::getattr_or(time, "bar_name", py::none()); }

bool named(py::handle name, const char* text) { return !name.is_none() && qv::equals(name, py::str(text)); }

py::object run_frequency(py::handle self) {
  return qv::get<"frequency">(qv::get<"base">(qv::get<"config">(qv::get<"_env">(self))));
}

// `get_offset_bars` of the run's data source at `time`, in nanoseconds.
py::object offset_record(py::handle self, py::handle order_book_id, py::handle time, py::handle frequency,
                         py::object offset = py::int_(0)) {
  py::object source = qv::get<"_data_source">(qv::get<"data_proxy">(qv::get<"_env">(self)));
  py::object nanos = qv::get<"value">(globals.get<"pd">().attr("Timestamp")(time));
  return qv::call_method<"get_offset_bars">(source, order_book_id, nanos, frequency, offset);
}

template <qv::Text member>
py::object bar_member(py::object self, py::object order_book_id) {
  if (current_time(self).is_none()) return qv::nan();
  return qv::get<member>(bar_of(self, order_book_id));
}

void init(py::object self) { globals.get<"BarDictPriceBoard">().attr("__init__")(self); }

py::object get_next_open(py::object self, py::object order_book_id) {
  py::object time = current_time(self);
  if (time.is_none()) return qv::nan();
  py::object frequency = run_frequency(self);
  // The frequency decides first: in a daily run even the auction answers the current bar's open.
  if (qv::equals(frequency, py::str("1d"))) return qv::call_method<"get_open_price">(self, order_book_id);
  if (named(bar_name(time), "open_auction"))
    return offset_record(self, order_book_id, time, py::str("1d"))[py::str("open")];
  return offset_record(self, order_book_id, time, frequency, py::int_(1))[py::str("open")];
}

// The time moved forward to the next minute whose minute-of-hour is 1 or 31:
// minus (m mod -30) - 1 minutes, the remainder taking the divisor's sign.
py::object next_half_hour_bar(py::handle time) {
  py::object remainder = py::int_(qv::get<"minute">(time)).attr("__mod__")(py::int_(-30));
  py::object minutes = remainder - py::int_(1);
  py::object span = globals.get<"pd">().attr("Timedelta")(py::arg("minutes") = minutes);
  return globals.get<"pd">().attr("Timestamp")(time) - span;
}

py::object get_close_price(py::object self, py::object order_book_id) {
  py::object time = current_time(self);
  if (time.is_none()) return qv::nan();
  py::object name = bar_name(time);
  if (name.is_none()) return qv::get<"close">(bar_of(self, order_book_id));
  if (named(name, "open_auction"))
    return offset_record(self, order_book_id, time, py::str("1d"))[py::str("open")];
  if (named(name, "open_bar") && qv::equals(run_frequency(self), py::str("1m")))
    return offset_record(self, order_book_id, next_half_hour_bar(time), py::str("1m"))[py::str("close")];
  return qv::get<"close">(bar_of(self, order_book_id));
}

// The day's bar is stamped at midnight: the whole time of day goes, seconds
// and smaller units included, so 15:00:30 still finds the day's bar.
py::object day_of(py::handle time) {
  return time.attr("replace")(py::arg("hour") = 0, py::arg("minute") = 0, py::arg("second") = 0,
                              py::arg("microsecond") = 0);
}

py::object is_exist_bar(py::object self, py::object order_book_id, py::object frequency) {
  py::object time = current_time(self);
  if (qv::is_true(qv::lookup("builtins", "hasattr")(time, "bar_name")) || qv::equals(frequency, py::str("tick")))
    return py::bool_(true);
  if (time.is_none()) return py::bool_(false);
  py::object bar_time = qv::get<"datetime">(bar_of(self, order_book_id));
  if (!qv::is_true(bar_time)) return py::bool_(false);
  if (qv::equals(frequency, py::str("1m"))) return py::bool_(qv::equals(time, bar_time));
  return py::bool_(qv::equals(day_of(time), bar_time));
}

template <qv::Text field>
py::object quote(py::object self, py::object order_book_id) {
  py::object value = py::none();
  if (!current_time(self).is_none())
    value = qv::call_method<"get">(qv::get<"_data">(bar_of(self, order_book_id)), qv::name<field>());
  if (value.is_none() || qv::is_true(globals.get<"np">().attr("isnan")(value))) return py::int_(0);
  return value;
}

}  // namespace

QV_MODULE(equity_price_board, m) {
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::module_::import("pandas");
  py::object base = qv::import_from(m, "tvquant.core.bar_dict_price_board", "BarDictPriceBoard");
  globals.bind(m);

  auto id = py::arg("order_book_id");
  qv::ClassBuilder(m, "EquityPriceBoard", base)
      .def("__init__", &init, py::arg("self"))
      .def("get_last_price", &bar_member<"last">, py::arg("self"), id)
      .def("get_open_price", &bar_member<"open">, py::arg("self"), id)
      .def("get_next_open", &get_next_open, py::arg("self"), id)
      .def("get_close_price", &get_close_price, py::arg("self"), id)
      .def("get_prev_close_price", &bar_member<"prev_close">, py::arg("self"), id)
      .def("get_settle_price", &bar_member<"settle">, py::arg("self"), id)
      .def("is_exist_bar", &is_exist_bar, py::arg("self"), id, py::arg("frequency"))
      .def("get_limit_up", &bar_member<"high_limit">, py::arg("self"), id)
      .def("get_limit_down", &bar_member<"low_limit">, py::arg("self"), id)
      .def("get_a1", &quote<"a1_p">, py::arg("self"), id)
      .def("get_b1", &quote<"b1_p">, py::arg("self"), id)
      .finish();
}
