// quorvel.mod.stock.data.equity_bar_store: the bar store the data source
// reads. A read that reaches today while the stored table ends before today's
// midnight gets today's live bars appended in memory, from the live quote
// proxy; nothing live is ever written to disk or kept. The module also holds
// the tick store and the two functions that map a moment to the last valid
// bar time of the trading sessions.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "../../talvo/data/cal_keys.hpp"
#include "../../talvo/utils/table_errors.hpp"
#include "equity_bar_store_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/kept.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace equity_bar_store {
qv::ModuleGlobals globals;

namespace {

// The window texts the live quote proxy reads.
constexpr const char* kWindowFormat = "%Y%m%d %H:%M:%S";

// The base class, fixed when the class is made (the module body asks first):
// the constructor runs the base's own, as `super().__init__` would.
const py::object& base_class() {
  return qv::kept_for_process([] { return globals.get<"BarColumnStore">(); });
}

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

// A table that opened but whose rows cannot be read says which table it is,
// with the library's error as its cause.
[[noreturn]] void raise_unreadable(const py::object& self, const py::object& code, py::error_already_set& cause) {
  table_errors::raise_naming("cannot read", table_errors::describe(self.attr("bz"), code), cause);
}

py::object init(py::object self, py::object bar_type, py::object instrument_dict) {
  base_class().attr("__init__")(self, bar_type);
  const bool daily = PyUnicode_Check(bar_type.ptr()) && text(bar_type).find("daily") != std::string::npos;
  self.attr("fre") = py::str(daily ? "1d" : "1m");
  self.attr("instrument_dict") = instrument_dict;
  return py::none();
}

// Today's midnight on the local clock, read through the module's pandas so a
// caller can fix the clock.
py::object today_midnight() {
  py::object timestamp = qv::get<"Timestamp">(globals.get<"pd">());
  return qv::call_method<"normalize">(qv::call_method<"now">(timestamp));
}

// (pandas, pandas.Timestamp) as this module imported them (the module body
// asks first): while the module's `pd` is still that module and its Timestamp
// that class, the clock is the real one.
const py::object& real_clock() {
  return qv::kept_for_process([] {
    py::object pandas = py::module_::import("pandas");
    return py::make_tuple(pandas, qv::get<"Timestamp">(pandas));
  });
}

// Today's midnight on the local wall clock as nanoseconds since the epoch, the
// `value` of `Timestamp.now().normalize()`: the local date of the current
// second, as `datetime.now()` reads it (localtime_r), at 00:00.
bool real_midnight_ns(std::int64_t& out) {
  PyObject* real = real_clock().ptr();
  py::object pd = globals.get<"pd">();
  if (pd.ptr() != PyTuple_GET_ITEM(real, 0)) return false;
  PyObject* dict = PyModule_GetDict(pd.ptr());
  if (PyDict_GetItemWithError(dict, qv::name<"Timestamp">().ptr()) != PyTuple_GET_ITEM(real, 1)) {
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing name
    return false;
  }
  struct timespec now;
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const time_t seconds = now.tv_sec;
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) return false;
  // Days from the civil date (proleptic Gregorian), as the epoch counts them.
  std::int64_t y = std::int64_t(local.tm_year) + 1900;
  const unsigned m = static_cast<unsigned>(local.tm_mon + 1), d = static_cast<unsigned>(local.tm_mday);
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  out = days * 86'400'000'000'000;
  return true;
}

bool is_futures(const py::object& kind) {
  py::object types = globals.get<"INSTRUMENT_TYPE">();
  for (const char* member : {"FUTURES", "COM_FUTURES", "BOND_FUTURES"})
    if (qv::equals(kind, qv::attr(types, member))) return true;
  return false;
}

py::object get_real_bars(py::object self, py::object order_book_id, py::object last_data, py::object end_dt,
                         py::object normal_dt) {
  py::object instrument = qv::attr(self.attr("instrument_dict"), "get")(order_book_id, py::none());
  if (instrument.is_none()) return last_data;
  py::object pd = globals.get<"pd">();
  py::object end = pd.attr("Timestamp")(end_dt);
  py::object fre = self.attr("fre");
  const bool daily = qv::equals(fre, py::str("1d"));
  py::object timedelta = pd.attr("Timedelta");
  py::object kind = qv::get<"enum_type">(instrument);
  // A daily bar is keyed by its day's midnight, and the daily live request
  // asks up to the end's midnight: the window of a daily store starts at
  // midnight too, whatever the kind, so a read at 00:00 asks for today's bar
  // instead of a window that ends before it starts.
  py::object start;
  if (daily) start = normal_dt;
  else if (is_futures(kind))
    // Yesterday evening's night session belongs to today's trading day.
    start = normal_dt - timedelta(py::arg("days") = 1);
  else
    start = normal_dt + timedelta(py::arg("hours") = 9, py::arg("minutes") = 30);

  const Py_ssize_t rows = py::len(last_data);
  if (rows > 0) {
    // Never ask again for what is stored: one second after the last stored bar.
    const cal::Key last = cal::KeyColumn(last_data, true).at(rows - 1);
    py::object after_last = pd.attr("Timestamp")((last + cal::Key::real(1e9)).to_python());
    if (after_last > start) start = after_last;
  }
  if (daily && start > end) end = start;

  py::object answer = globals.get<"quotation_get_remote">()(
      instrument, qv::call_method<"strftime">(start, kWindowFormat), qv::call_method<"strftime">(end, kWindowFormat),
      last_data, fre, self.attr("fields"));
  // A failed completion (logged by the proxy) leaves the stored bars as they
  // are: they are never hidden behind a missing answer.
  if (answer.is_none()) return last_data;
  return answer;
}

// Whether `dt` is at or after today's midnight, both compared as the numbers
// they are: an integer time one nanosecond before midnight is before today,
// also against a float. Only a time can reach today: a value that cannot be
// compared with one asks for nothing live, and the inherited `get_bar`
// answers it with no bar, as for any incomparable time.
bool reaches(const py::object& dt, const cal::Key& midnight) {
  try {
    const cal::Key wanted = cal::key_of(dt);
    return midnight < wanted || midnight == wanted;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;
    return false;
  }
}

py::object get_bars(py::object self, py::object order_book_id, py::object dt, py::object fields) {
  py::object pd_value = qv::call_method<"_get_bars_base">(self, order_book_id);
  // With the real clock, today's midnight is computed here and the Timestamp
  // made only for a read that reaches it; a replaced clock is asked each time.
  std::int64_t midnight_ns = 0;
  py::object normal_dt;
  if (!real_midnight_ns(midnight_ns)) {
    normal_dt = today_midnight();
  }
  cal::Key midnight = normal_dt ? cal::key_of(qv::get<"value">(normal_dt)) : cal::Key::integer(midnight_ns);
  bool reached = reaches(dt, midnight);
  if (reached && !normal_dt) {
    // The live window needs the Timestamp: read once more through pandas, so
    // the window and the comparison use one reading of the clock.
    normal_dt = today_midnight();
    midnight = cal::key_of(qv::get<"value">(normal_dt));
    reached = reaches(dt, midnight);
  }
  if (reached) {
    bool ends_before_today = false;
    try {
      const Py_ssize_t rows = py::len(pd_value);
      ends_before_today = rows == 0 || cal::KeyColumn(pd_value, true).at(rows - 1) < midnight;
    } catch (py::error_already_set& e) {
      if (!qv::is_ordinary(e)) throw;
      raise_unreadable(self, order_book_id, e);
    }
    if (ends_before_today)
      pd_value = qv::call_method<"get_real_bars">(self, order_book_id, pd_value, dt, normal_dt);
  }
  if (qv::is_true(fields)) return qv::call_method<"slice_fields">(self, pd_value, fields);
  return pd_value;
}

// The first and last stored times. The live completion needs a time, and a
// date range is what the table holds, so the stored table alone answers.
py::object get_date_range(py::object self, py::object order_book_id) {
  py::object pd_value = qv::call_method<"_get_bars_base">(self, order_book_id);
  py::object first = pd_value[py::make_tuple(0, 0)];
  py::object last = pd_value[py::make_tuple(py::len(pd_value) - 1, 0)];
  return py::make_tuple(first, last);
}

}  // namespace
}  // namespace equity_bar_store

QV_MODULE(equity_bar_store, m) {
  using namespace equity_bar_store;
  m.attr("np") = py::module_::import("numpy");
  m.attr("pd") = py::handle(PyTuple_GET_ITEM(real_clock().ptr(), 0));
  m.attr("datetime") = py::module_::import("datetime");
  qv::import_from(m, "quorvel.mod.talvo.data.bar_column_store", "BarColumnStore");
  qv::import_from(m, "quorvel.mod.talvo.data.extra_bcolz_store", "ExtraBcolzStore");
  qv::import_from(m, "quorvel.mod.stock.model", "INSTRUMENT_TYPE");
  // Loading the store loads the live quote proxy (and the requests behind it).
  qv::import_from(m, "quorvel.mod.stock.data.live_quote_proxy", "quotation_get_remote");
  globals.bind(m);

  qv::ClassBuilder(m, "StockBarColumnStore", py::make_tuple(base_class()))
      .doc("行情数据通用读取方式，缓存方式为硬盘")
      .def("__init__", &init, py::arg("self"), py::arg("bar_type"), py::arg("instrument_dict"))
      .def("get_bars", &get_bars, py::arg("self"), py::arg("order_book_id"), py::arg("dt"),
           py::arg("fields") = py::none())
      .def("get_real_bars", &get_real_bars, py::arg("self"), py::arg("order_book_id"), py::arg("last_data"),
           py::arg("end_dt"), py::arg("normal_dt"))
      .def("get_date_range", &get_date_range, py::arg("self"), py::arg("order_book_id"))
      .finish();
  add_tick_store(m);
  add_valid_dates(m);
}
