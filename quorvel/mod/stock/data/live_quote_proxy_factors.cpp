// Today's adjustment factors and the previous-close adjustment of a stock.
//
// The factors of every stock come from one query a day, kept in
// `real_factor_cache` under "<date>-<symbol>". Today's load serves all of
// today: entries that expire (a load at 00:10 expires at 20:10) are loaded
// again, and a failed or empty load is tried again after a back-off instead
// of never that day; an empty answer is also dropped from the query cache on
// disk, which would otherwise answer it again in every later process.
#include <pybind11/pybind11.h>

#include <vector>

#include "live_quote_proxy_parts.hpp"
#include "qv/exception_flow.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace live_quote_proxy {
namespace {

constexpr double kRetryBackoffSeconds = 300.0;
const char* const kFactorQuery = "select symbol, factor from last_stock_factor where trade_date = '{}';";

double clock_of(py::handle cache) { return py::cast<double>(qv::get<"timer">(cache)()); }

py::object mark_of(py::handle cache, const char* name, py::handle fallback) {
  return qv::getattr_or(cache, name, fallback);
}

// A load is due when no load of `date` succeeded, or its entries have
// expired; and no failed or empty load of `date` is still backing off.
bool load_due(py::handle cache, py::handle date) {
  double now = clock_of(cache);
  bool loaded_today = qv::equals(mark_of(cache, "date", py::str("")), date);
  if (loaded_today) {
    double loaded_at = py::cast<double>(mark_of(cache, "loaded_at", py::float_(0.0)));
    if (now - loaded_at < py::cast<double>(qv::get<"ttl">(cache))) return false;
  }
  if (qv::equals(mark_of(cache, "retry_date", py::none()), date))
    return now >= py::cast<double>(mark_of(cache, "retry_at", py::float_(0.0)));
  return true;
}

void back_off(py::handle cache, py::handle date) {
  py::setattr(cache, "retry_date", date);
  py::setattr(cache, "retry_at", py::float_(clock_of(cache) + kRetryBackoffSeconds));
}

// The query cache's file of `query`, named as the store names it.
void forget_cached_answer(py::handle store, py::handle query) {
  py::object encoded = qv::lookup("base64", "b64encode")(qv::call_method<"encode">(query, "utf-8"));
  py::object digest = qv::call_method<"hexdigest">(qv::lookup("hashlib", "md5")(encoded));
  py::object entry = qv::lookup("os.path", "join")(qv::get<"path">(store), digest);
  if (qv::is_true(qv::lookup("os.path", "exists")(entry))) qv::lookup("os", "remove")(entry);
}

// Loads the day's factors into the cache; false when the answer was empty.
bool load(py::handle cache, py::handle date) {
  py::object query = py::str(kFactorQuery).format(date);
  py::object store = globals.get<"ExtraH5Store">()();
  bool read = false;
  py::object frame = qv::with_context(store, [&](py::object entered) {
    py::object answer = qv::call_method<"read">(entered, query);
    read = true;
    return answer;
  });
  // A store whose __exit__ swallowed the read's error leaves no frame, as the
  // block's variable would stay unbound.
  if (!read)
    qv::raise(PyExc_UnboundLocalError, "cannot access local variable 'frame' where it is not associated with a value");
  if (qv::is_true(qv::get<"empty">(frame))) {
    forget_cached_answer(store, query);
    return false;
  }
  py::str key_format("{}-{}");
  for (py::handle row : qv::call_method<"to_dict">(frame, "records"))
    py::reinterpret_borrow<py::object>(cache)[key_format.format(date, row[py::str("symbol")])] =
        qv::call_method<"get">(row, "factor");
  py::setattr(cache, "date", date);
  py::setattr(cache, "loaded_at", py::float_(clock_of(cache)));
  return true;
}

py::object identity_function() {
  return py::cpp_function([](py::object x) { return x; }, py::arg("x"));
}

}  // namespace

py::object real_factor(py::object symbol) {
  py::object date = qv::call_method<"strftime">(qv::attr(globals.get<"pd">().attr("Timestamp"), "now")(), "%Y-%m-%d");
  py::object cache = globals.get<"real_factor_cache">();
  if (load_due(cache, date)) {
    try {
      if (!load(cache, date)) {
        back_off(cache, date);
        return py::none();
      }
    } catch (py::error_already_set& error) {
      if (!qv::is_ordinary(error)) throw;
      py::dict extra;
      extra["date"] = date;
      extra["reason"] = py::str(error.value());
      qv::attr(globals.get<"system_log">(), "warn")("real_factor_load_fail", py::arg("extra") = extra);
      back_off(cache, date);
    }
  }
  py::object value = qv::call_method<"get">(cache, py::str("{}-{}").format(date, symbol));
  try {
    return qv::checked(PyNumber_Float(value.ptr()));
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    return py::none();
  }
}

py::object real_pre_field(py::object symbol) {
  py::object feed = py::module_::import("quorvel.mod.stock.data.quick_feed").attr("QuickFeed")();
  py::object now_dt = qv::get<"value">(
      qv::call_method<"normalize">(qv::attr(globals.get<"pd">().attr("Timestamp"), "now")()));
  py::object fq_data = qv::call_method<"get_pre_with_symbol">(qv::get<"_dividends">(feed), symbol, now_dt, now_dt);
  if (py::len(fq_data) == 0) return identity_function();
  std::vector<py::object> r = qv::unpack(fq_data[py::int_(0)], 9);
  // dt, amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
  // consideration_cash, consideration_num, share_split_num
  return py::cpp_function(
      [r](py::object x) -> py::object {
        // Left to right, as written: each step is the host's arithmetic.
        py::object numerator = x - r[1] + r[4] * r[5] - r[6];
        py::object denominator = r[2] + ratio(py::int_(1), r[3]) + r[5] + r[7];
        py::object value = ratio(ratio(numerator, denominator), r[8]) * py::int_(100);
        // An unknown price stays unknown: round() of NaN would raise.
        if (qv::is_nan(value)) return qv::nan();
        return qv::lookup("builtins", "round")(value) / py::int_(100);
      },
      py::arg("x"));
}

}  // namespace live_quote_proxy
