// `LiveQuotes`, which runs one quote request for a window (up to three
// attempts, each failure logged), and the two trading-window tests.
#include <pybind11/pybind11.h>

#include <initializer_list>

#include "live_quotes_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace live_quotes {
namespace {

// Total tries, the first included: request_data rethrows once attempt + 1 reaches 3, so the
// warning is logged with times 1, 2 and 3.
constexpr int kAttempts = 3;

// The fields are in the order read_moment's brace initialiser fills them; weekday comes from the
// datetime weekday() method, where Monday is 0 and Sunday 6.
struct Moment {
  long long weekday, minute, hour;
};

Moment read_moment(py::handle now) {
  long long weekday = py::cast<long long>(qv::call_method<"weekday">(now));
  long long minute = py::cast<long long>(qv::get<"minute">(now));
  return {weekday, minute, py::cast<long long>(qv::get<"hour">(now))};
}

// Linear scan of a short literal list; an empty list gives false.
bool one_of(long long value, std::initializer_list<long long> values) {
  for (long long v : values)
    if (v == value) return true;
  return false;
}

// The whole-hour windows hold Monday to Saturday; the half-hour ones every
// day, Sunday included, as the quote services have always counted them.
py::object is_valid_future_date(py::object now) {
  Moment t = read_moment(now);
  // Example: a Saturday (weekday 5) at 21:40 passes the first clause, a Sunday (6) at 11:20 passes
  // only through the half-hour clause, and 12:05 is closed on any day.
  bool open = (t.weekday <= 5 && one_of(t.hour, {9, 10, 13, 14, 21, 22, 23})) ||
              ((t.hour == 11 || t.hour == 15) && t.minute >= 0 && t.minute <= 30);
  return py::bool_(open);
}

py::object is_valid_stock_date(py::object now) {
  Moment t = read_moment(now);
  // Example: Monday 9:15 is closed because 9 is not in the whole-hour list, while 9:45 passes the
  // third clause, which, like the half-hour one, holds on any weekday.
  bool open = (t.weekday <= 5 && one_of(t.hour, {10, 13, 14})) ||
              ((t.hour == 11 || t.hour == 15) && t.minute >= 0 && t.minute <= 30) ||
              (t.hour == 9 && t.minute >= 30 && t.minute <= 59);
  return py::bool_(open);
}

void init(py::object self, py::object logger, py::object request) {
  // Stored as a template with date_type and symbol placeholders; no method in this class formats
  // it.
  qv::set<"key_format">(self, py::str("real_{date_type}_{symbol}"));
  qv::set<"request">(self, request);
  qv::set<"logger">(self, logger);
}

py::object request_once(py::handle self, py::handle type) {
  // The handlers are looked up on self, so a subclass's request_daily_data or request_minute_data
  // is used; any type other than these two texts raises NotImplementedError.
  if (qv::equals(type, py::str("daily"))) return qv::call_method<"request_daily_data">(self);
  if (qv::equals(type, py::str("minute"))) return qv::call_method<"request_minute_data">(self);
  qv::raise(PyExc_NotImplementedError);
}

// Attempts follow each other at once; the third failure reaches the caller.
py::object request_data(py::object self, py::object type) {
  for (int attempt = 0;; ++attempt) {
    try {
      return request_once(self, type);
    } catch (py::error_already_set& error) {
      // Errors that qv::is_ordinary rejects leave at once, with no log record and no further try.
      if (!qv::is_ordinary(error)) throw;
      py::dict extra;
      extra["times"] = attempt + 1;
      extra["reason"] = py::str(error.value());
      extra["tradeType"] = qv::get<"type">(qv::get<"request">(self));
      qv::attr(qv::get<"logger">(self), "warn")("get_live_quotes_retry", py::arg("extra") = extra);
      // The bare throw rethrows the same Python error, so the caller sees the third failure's own
      // exception.
      if (attempt + 1 == kAttempts) throw;
    }
  }
}

bool hour_and_minute_are(py::handle stamp, long long hour, long long minute) {
  return qv::equals(qv::get<"hour">(stamp), py::int_(hour)) && qv::equals(qv::get<"minute">(stamp), py::int_(minute));
}

py::object get_live_quotes(py::object self, py::object start, py::object end, py::object date_type) {
  // A minute window ending at midnight is stretched to 23:59 of that day so that day's bars are
  // included, and a daily end is truncated to midnight; the two tests exclude each other.
  if (qv::equals(date_type, py::str("minute")) && hour_and_minute_are(end, 0, 0))
    end = qv::attr(end, "replace")(py::arg("hour") = 23, py::arg("minute") = 59);
  if (qv::equals(date_type, py::str("daily"))) end = qv::attr(end, "replace")(py::arg("hour") = 0, py::arg("minute") = 0);
  // Fourteen digits, year to second; these texts go both to the request and to the log record.
  py::object start_text = qv::call_method<"strftime">(start, "%Y%m%d%H%M%S");
  py::object end_text = qv::call_method<"strftime">(end, "%Y%m%d%H%M%S");
  py::object request = qv::get<"request">(self);
  py::dict extra;
  extra["freType"] = date_type;
  extra["tradeType"] = qv::get<"type">(request);
  extra["getDataWay"] = "http";
  extra["symbol"] = qv::get<"symbol">(request);
  extra["start"] = start_text;
  extra["end"] = end_text;
  // The window is stored on the request before request_data runs, because the handlers build their
  // period from start_date and end_dates.
  qv::call_method<"set_start">(request, start_text);
  qv::call_method<"set_end">(request, end_text);
  qv::attr(qv::get<"logger">(self), "info")("get_data_real_start", py::arg("extra") = extra);
  // Called through the attribute, so the retrying request_data, or a subclass's, runs.
  py::object result = qv::call_method<"request_data">(self, date_type);
  // None and an empty result both become a frame without columns.
  if (result.is_none() || qv::is_true(qv::get<"empty">(result))) return frame(py::list());
  return result;
}

py::object get_cache_data(py::object self, py::object key) {
  // Stock requests never read the cache; the other kinds delegate to the load method of the
  // cache_support attribute.
  if (qv::equals(qv::get<"type">(qv::get<"request">(self)), py::str("stock"))) return py::none();
  return qv::call_method<"load">(qv::get<"cache_support">(self), key);
}

py::object set_cache_data(py::object self, py::object key, py::object data) {
  // Nothing is stored for None or zero-length data; the return is None either way.
  if (data.is_none() || py::len(data) == 0) return py::none();
  qv::call_method<"store">(qv::get<"cache_support">(self), key, data);
  return py::none();
}

py::object transfer_data(py::object self, py::object raw_data) {
  py::list stamps;
  // Each trade_date value must offer strftime; the list keeps the column's order, so assign lines
  // it up row by row.
  for (py::handle stamp : raw_data[py::str("trade_date")])
    stamps.append(qv::call_method<"strftime">(stamp, "%Y%m%d%H%M%S"));
  // `assign` replaces the column of a copy in its place, leaving `raw_data` as it was.
  py::object copy = qv::attr(qv::call_method<"copy">(raw_data), "assign")(py::arg("trade_date") = stamps);
  // drop=True discards the index instead of turning it into a column, so each record holds only
  // the frame's columns; the records then become JSON text encoded as UTF-8 bytes.
  py::object rows = qv::attr(qv::attr(copy, "reset_index")(py::arg("drop") = true), "to_dict")("records");
  return qv::call_method<"encode">(qv::call_method<"dumps">(globals.get<"json">(), rows), "utf-8");
}

}  // namespace

void add_driver(py::module_& m) {
  qv::def_function(m, "is_valid_future_date", &is_valid_future_date, {{"now"}});
  qv::def_function(m, "is_valid_stock_date", &is_valid_stock_date, {{"now"}});
  qv::ClassBuilder(m, "LiveQuotes", qv::lookup("builtins", "object"))
      .def("__init__", &init, py::arg("self"), py::arg("logger"), py::arg("request"))
      .def("get_live_quotes", &get_live_quotes, py::arg("self"), py::arg("start"), py::arg("end"), py::arg("date_type"))
      .def("request_daily_data",
           [](py::object self) -> py::object { return qv::call_method<"handle_daily">(qv::get<"request">(self)); },
           py::arg("self"))
      .def("request_minute_data",
           [](py::object self) -> py::object { return qv::call_method<"handle_minute">(qv::get<"request">(self)); },
           py::arg("self"))
      .def("request_data", &request_data, py::arg("self"), py::arg("type"))
      .def("get_cache_data", &get_cache_data, py::arg("self"), py::arg("key"))
      .def("set_cache_data", &set_cache_data, py::arg("self"), py::arg("key"), py::arg("data"))
      .def("transfer_data", &transfer_data, py::arg("self"), py::arg("raw_data"))
      .finish();
}

}  // namespace live_quotes
