// quorvel.mod.talvo.modules.zqcelery_utils.cal_helpers: trading-calendar
// questions for the performance measures, over the research API's calendar.
//
// The calendar is fetched once per market key and kept in an LRU memo of as
// many entries as there are keys; every caller gets its own copy, so a caller
// that edits its list never changes what the next one sees. The functions call
// one another through the module's globals, read at each call.
//
// At or before the first trading day there is no earlier day: the lookups of
// the day before answer None rather than wrapping round to the calendar's last
// day or answering a day that is not before the given time. A backward count
// that reaches past the calendar's start answers the days there are.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "qv/arguments.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/module_globals.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel.mod.talvo.modules.zqcelery_utils.cal_helpers";

qv::ModuleGlobals globals;

py::object now() { return globals.get<"datetime">().attr("datetime").attr("now")(); }

py::object day_text(py::handle time) { return time.attr("strftime")("%Y%m%d"); }

// `myTime` formatted, or today when it is false.
py::object day_text_or_today(py::handle time) {
  if (qv::is_true(time)) return day_text(time);
  return day_text(now());
}

py::object calendar_of(py::handle market) { return globals.get<"Market_Calendar_API">()[market](); }

py::object all_days_of(py::handle market) { return globals.get<"getAllTradeDays">()(market); }

py::ssize_t index_of(py::handle values, py::handle value) {
  return qv::call_method<"index">(values, value).cast<py::ssize_t>();
}

bool contains(py::handle values, py::handle value) {
  return qv::checked_status(PySequence_Contains(values.ptr(), value.ptr())) == 1;
}

// The calendar as day texts with `day` put in when it is not a trading day;
// answers whether it was put in.
bool sorted_with(py::list& days, py::handle day) {
  bool inserted = !contains(days, day);
  if (inserted) days.append(day);
  qv::call_method<"sort">(days);
  return inserted;
}

py::object slice_of(const py::list& days, py::ssize_t start, py::ssize_t stop) {
  return days[py::slice(start, stop, 1)];
}

// A count used as a slice bound: an integer, or the host's TypeError.
py::ssize_t as_index(py::handle value) {
  return qv::checked(PyNumber_Index(value.ptr())).cast<py::ssize_t>();
}

py::object raw_trade_days(py::object market) { return calendar_of(market); }

py::object all_trade_days(py::object market) {
  py::list days;
  for (py::handle day : calendar_of(market)) days.append(day_text(day));
  return days;
}

py::ssize_t search(py::handle index, py::handle time, const char* side) {
  return index.attr("searchsorted")(time, py::arg("side") = side).cast<py::ssize_t>();
}

py::object prev_trade_day(py::object time, py::object market) {
  if (!qv::is_true(time)) time = now();
  py::object index = globals.get<"getRawTradeDays">()(market);
  py::ssize_t earlier = search(index, time, "left");
  if (earlier == 0) return py::none();
  return index[py::int_(earlier - 1)];
}

py::object next_trade_day(py::object time, py::object market) {
  if (!qv::is_true(time)) time = now();
  py::object index = globals.get<"getRawTradeDays">()(market);
  return index[py::int_(search(index, time, "right"))];  // IndexError past the last day
}

py::object judge_trade_day(py::object time, py::object market) {
  return py::bool_(contains(all_days_of(market), day_text_or_today(time)));
}

py::object is_market_open(py::object time, py::object market) {
  if (!qv::is_true(time)) time = now();
  py::object trade_day = globals.get<"judgeTradeDay">()(time, market);
  if (!qv::is_true(trade_day)) return trade_day;
  return py::bool_(py::int_(time.attr("strftime")("%H%M")).cast<long>() >= 930);
}

py::object last_trade_day(py::object time, py::object market) {
  py::object day = day_text_or_today(time);
  py::list days = all_days_of(market);
  sorted_with(days, day);
  py::ssize_t before = index_of(days, day) - 1;
  if (before < 0) return py::none();
  return days[static_cast<size_t>(before)];
}

py::object date_range(py::object start_time, py::object end_time, py::object market) {
  py::list days = all_days_of(market);
  py::object start = day_text(start_time);
  py::ssize_t start_offset = contains(days, start) ? 0 : 1;
  if (start_offset) days.append(start);
  py::object end = day_text(end_time);
  py::ssize_t end_offset = contains(days, end) ? 1 : 0;
  if (!end_offset) days.append(end);
  qv::call_method<"sort">(days);
  return slice_of(days, index_of(days, start) + start_offset, index_of(days, end) + end_offset);
}

py::object date_count(py::object start_time, py::object count_arg, py::object market) {
  py::list days = all_days_of(market);
  py::object start = day_text(start_time);
  const py::ssize_t count = as_index(count_arg);
  py::ssize_t offset = count < 0 ? 1 : 0;
  if (sorted_with(days, start)) offset += (count > 0) - (count < 0);
  const py::ssize_t at = index_of(days, start) + offset;
  if (count < 0) return slice_of(days, std::max<py::ssize_t>(at + count, 0), at);
  return slice_of(days, at, at + count);
}

// `copy_val(lru_cache(n)(f))`: one memo entry per argument key, a copy out.
py::object memoised(py::object (*body)(py::object), const char* name, py::ssize_t size) {
  py::object function = qv::make_function(py::cpp_function(body, py::arg("market") = "A"),
                                          {name, "", kModule, py::none(), py::make_tuple("A")});
  py::object cached = globals.get<"lru_cache">()(size)(function);
  return globals.get<"copy_val">()(cached);
}

}  // namespace

QV_MODULE(cal_helpers, m) {
  m.attr("datetime") = py::module_::import("datetime");
  qv::import_from(m, "cachetools.func", "lru_cache");
  qv::import_from(m, "quorvel.mod.talvo.utils.deco_utils", "copy_val");
  py::object calendar = qv::import_from(m, "quorvel.mod.talvo.research.study_api", "get_all_trade_days");
  globals.bind(m);

  // Every market key reads the one calendar; the key only picks the memo entry.
  py::dict markets;
  for (py::object key : {py::object(py::none()), py::object(py::str("A")), py::object(py::str("STOCK")),
                         py::object(py::str("FUTURES")), py::object(py::str("STKFUS")),
                         py::object(py::str("METAL")), py::object(py::str("FUND"))})
    markets[key] = calendar;
  m.attr("Market_Calendar_API") = markets;
  const py::ssize_t size = py::len(markets);

  m.attr("getRawTradeDays") = memoised(&raw_trade_days, "getRawTradeDays", size);
  qv::def_function(m, "prev_trade_day", &prev_trade_day, {{"myTime", py::none()}, {"market", py::str("A")}});
  qv::def_function(m, "next_trade_day", &next_trade_day, {{"myTime", py::none()}, {"market", py::str("A")}});
  m.attr("getAllTradeDays") = memoised(&all_trade_days, "getAllTradeDays", size);
  qv::def_function(m, "judgeTradeDay", &judge_trade_day, {{"myTime", py::none()}, {"market", py::str("A")}});
  qv::def_function(m, "isMarketOpen", &is_market_open, {{"myTime", py::none()}, {"market", py::str("A")}});
  qv::def_function(m, "getLastTradeDay", &last_trade_day, {{"myTime", py::none()}, {"market", py::str("A")}});
  qv::def_function(m, "getDateRange", &date_range, {{"startTime"}, {"endTime"}, {"market", py::str("A")}});
  qv::def_function(m, "getDateCount", &date_count, {{"startTime"}, {"count"}, {"market", py::str("A")}});
}
