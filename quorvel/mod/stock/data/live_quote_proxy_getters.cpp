// The six getters: each builds the request of its kind with the kind's
// completion bound to the last stored row, runs it through `LiveQuotes` and
// appends the new rows, their times as 64-bit nanoseconds, after the stored
// ones.
#include <pybind11/pybind11.h>

#include "live_quote_proxy_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/declared_function.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace live_quote_proxy {
namespace {

// Selects the completion, the request class and, for daily options, the "date" column.
enum class Kind { Stock, Futures, Option };

struct Getter {
  Kind kind;
  bool daily;
};

py::object timestamp(py::handle value) { return globals.get<"pd">().attr("Timestamp")(value); }

// Options also name their date "date", so a lone "date" field counts as date-only for them.
bool is_date_name(const Getter& g, py::handle name) {
  return qv::equals(name, py::str("trade_date")) || (g.kind == Kind::Option && qv::equals(name, py::str("date")));
}

// A new LiveQuotes is built for each request, and both bounds are converted to pandas Timestamps.
py::object fetch(py::handle request, py::handle start_dt, py::handle end_dt, const char* date_type) {
  py::object quotes = globals.get<"LiveQuotes">()(globals.get<"system_log">(), request);
  return qv::call_method<"get_live_quotes">(quotes, timestamp(start_dt), timestamp(end_dt), date_type);
}

// last_data is a 2-D array whose last row lines up with field, and new rows are appended after it.
py::object get_bars(const Getter& g, py::object instrument, py::object start_dt, py::object end_dt, py::object field,
                    py::object last_data) {
  // A copy: the caller's list is never changed (py::list of a list would be that list itself).
  py::list working = qv::checked(PySequence_List(field.ptr()));
  // "open" is added for the request when only the date is asked for, and removed again before the
  // rows are taken.
  const bool date_only = py::len(working) == 1 && is_date_name(g, working[0]);
  if (date_only) working.append("open");

  // zip stops at the shorter side. For example, ["trade_date", "open"] against a one-column row
  // stores only trade_date.
  py::dict stored(qv::lookup("builtins", "zip")(working, last_data[py::int_(-1)]));
  if (g.kind == Kind::Stock) {
    py::object order_book_id = qv::get<"order_book_id">(instrument);
    stored["order_book_id"] = order_book_id;
    // A falsy live factor (None or 0) keeps the stored factor.
    if (working.contains("factor")) {
      py::object factor = globals.get<"_real_factor">()(order_book_id);
      stored["factor"] = qv::is_true(factor) ? factor : member(stored, "factor", py::none());
    }
    if (g.daily && working.contains("prev_close"))
      stored["pre_field_fn"] = globals.get<"_real_pre_field">()(order_book_id);
  }

  py::object partial = qv::lookup("functools", "partial");
  const char* date_type = g.daily ? "daily" : "minute";
  py::object frame;
  if (g.kind == Kind::Stock) {
    // Each row's completion receives this same stored dict. Minute stock bars also pass rm_mins
    // ["0930"], but daily bars pass none.
    py::object fix = g.daily ? partial(globals.get<"_data_fix">(), py::arg("last_data") = stored)
                             : partial(globals.get<"_data_fix">(), py::arg("last_data") = stored,
                                       py::arg("rm_mins") = py::list(py::make_tuple("0930")));
    py::object stock_base = globals.get<"stock_base">();
    frame = g.daily ? stock_base(instrument, start_dt, end_dt, "daily", py::arg("data_fix_fn") = fix)
                    : stock_base(instrument, start_dt, end_dt, py::arg("data_fix_fn") = fix);
  } else {
    bool futures = g.kind == Kind::Futures;
    py::object fix = partial(globals(futures ? "_data_future_fix" : "_data_option_fix"), py::arg("last_data") = stored);
    py::object request =
        globals(futures ? "FutureBaseDataRequest" : "OptionBaseDataRequest")(instrument, py::arg("data_fix_fn") = fix);
    frame = fetch(request, start_dt, end_dt, date_type);
  }
  // With no frame, or an empty one, last_data is returned unchanged.
  if (frame.is_none() || qv::is_true(qv::get<"empty">(frame))) return last_data;

  const char* date_column = g.kind == Kind::Option && g.daily ? "date" : "trade_date";
  // Dates become int64 nanoseconds, and daily times are first normalized to midnight.
  py::object times = globals.get<"pd">().attr("DatetimeIndex")(frame[py::str(date_column)]);
  if (g.daily) times = qv::call_method<"normalize">(times);
  py::dict replaced;
  replaced[py::str(date_column)] = qv::call_method<"astype">(times, "int64");
  frame = qv::attr(frame, "assign")(**replaced);
  if (date_only) working.attr("remove")("open");

  // The new rows must have as many columns as last_data for np.concatenate.
  py::object rows = qv::get<"values">(frame[working]);
  return qv::attr(globals.get<"np">(), "concatenate")(py::make_tuple(last_data, rows));
}

template <Kind kind, bool daily>
py::object getter(py::object instrument, py::object start_dt, py::object end_dt, py::object field, py::object last_data) {
  return get_bars({kind, daily}, instrument, start_dt, end_dt, field, last_data);
}

// Only the four named parameters are bound. Every other keyword goes to StockBaseDataRequest.
py::object stock_base(py::args args, py::kwargs kwargs) {
  py::kwargs named;
  py::dict extra_params;
  for (auto [key, value] : kwargs) {
    bool parameter = false;
    for (const char* name : {"instrument", "start_dt", "end_dt", "date_type"}) parameter = parameter || qv::equals(key, py::str(name));
    (parameter ? static_cast<py::dict&>(named) : extra_params)[key] = value;
  }
  std::vector<py::object> bound = qv::bind_arguments(
      "stock_base", {{"instrument"}, {"start_dt", py::none()}, {"end_dt", py::none()}, {"date_type", py::str("minute")}},
      args, named);
  py::object request = globals.get<"StockBaseDataRequest">()(bound[0], **extra_params);
  py::object quotes = globals.get<"LiveQuotes">()(globals.get<"system_log">(), request);
  return qv::call_method<"get_live_quotes">(quotes, timestamp(bound[1]), timestamp(bound[2]), bound[3]);
}

bool in(py::handle kind, const char* collection) {
  return qv::checked_status(PySequence_Contains(globals(collection).ptr(), kind.ptr()));
}

// Dispatches on the instrument's enum_type, checking futures, then equity, then option. An
// unmatched kind, or an ordinary error after it is logged, returns last_data. Other errors
// propagate.
py::object quotation_get_remote(py::object instrument, py::object start_date, py::object end_date, py::object last_data,
                                py::object fre, py::object fields) {
  try {
    py::object kind = qv::get<"enum_type">(instrument);
    const bool daily = qv::equals(fre, py::str("1d"));
    const char* name = nullptr;
    if (in(kind, "INST_TYPE_IN_FUTURE_ACCOUNT"))
      name = daily ? "futures_daily_quotation_get" : "futures_minute_quotation_get";
    else if (in(kind, "INST_TYPE_IN_EQUITY_ACCOUNT"))
      name = daily ? "stock_daily_quotation_get" : "stock_minute_quotation_get";
    else if (in(kind, "INST_TYPE_IN_OPTION_ACCOUNT"))
      name = daily ? "option_daily_quotation_get" : "option_minute_quotation_get";
    if (!name) return last_data;
    return globals(name)(instrument, start_date, end_date, fields, last_data);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    py::dict extra;
    extra["symbol"] = qv::get<"order_book_id">(instrument);
    extra["start_date"] = py::str(start_date);
    extra["end_date"] = py::str(end_date);
    extra["reason"] = py::str(error.value());
    qv::attr(globals.get<"system_log">(), "error")("quotation_get_remote_fail", py::arg("extra") = extra);
  }
  return last_data;
}

}  // namespace

void add_getters(py::module_& m) {
  const std::vector<qv::Parameter> five = {{"instrument"}, {"start_dt"}, {"end_dt"}, {"field"}, {"last_data"}};
  qv::def_function(m, "quotation_get_remote", &quotation_get_remote,
                   {{"instrument"}, {"start_date"}, {"end_date"}, {"last_data"}, {"fre"}, {"fields"}});
  qv::def_function(m, "option_daily_quotation_get", &getter<Kind::Option, true>, five);
  qv::def_function(m, "option_minute_quotation_get", &getter<Kind::Option, false>, five);
  qv::def_function(m, "futures_minute_quotation_get", &getter<Kind::Futures, false>, five);
  qv::def_function(m, "futures_daily_quotation_get", &getter<Kind::Futures, true>, five);
  using Shown = qv::ShownParameter::Kind;
  // Declared with a shown signature, so introspection sees the defaults and **extra_params.
  m.attr("stock_base") = qv::declared_function(
      &stock_base, m, "stock_base",
      {{"instrument"}, {"start_dt", Shown::positional_or_keyword, py::none()},
       {"end_dt", Shown::positional_or_keyword, py::none()},
       {"date_type", Shown::positional_or_keyword, py::str("minute")}, {"extra_params", Shown::var_keyword}});
  qv::def_function(m, "stock_daily_quotation_get", &getter<Kind::Stock, true>, five);
  qv::def_function(m, "stock_minute_quotation_get", &getter<Kind::Stock, false>, five);
}

}  // namespace live_quote_proxy
