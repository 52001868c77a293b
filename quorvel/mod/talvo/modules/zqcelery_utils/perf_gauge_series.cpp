// Return series and calendar helpers of `PerfGauge`: daily returns and
// changes, excess returns over the current benchmark, the excess value curve,
// a stored back-test's daily income, the trading-day count, dates as time
// stamp texts and the risk-free rate.
//
// Excess returns pair each daily return with the benchmark's ratio of the same
// date (`market_ratio_dict`), as the risk and regression measures do: pairing
// by position mismatches them once the curve and the benchmark start on
// different dates.
//
// The trading-day count is kept per span (start, end): the annualised measures
// of another benchmark, another curve or a side of the dual alpha are counted
// over their own days. `calendarDays` holds the last count.
#include <pybind11/pybind11.h>

#include "perf_gauge_parts.hpp"
#include "qv/python.hpp"

namespace perf_gauge {
namespace {

// ---- daily returns ------------------------------------------------------------------------------------

// Daily changes value - previous value, by the host's arithmetic unless every value is a float.
py::list daily_changes(py::handle value_list, const Curve& curve) {
  if (curve.all_float) {
    std::vector<double> changes;
    if (curve.points >= 2) changes.reserve(curve.points - 1);
    for (size_t i = 1; i < curve.points; ++i) {
      curve.check(i + 1);
      changes.push_back(curve.values[i] - curve.values[i - 1]);
    }
    return to_list(changes);
  }
  py::list changes;
  const size_t n = curve.points;
  for (size_t i = 1; i < n; ++i) {
    curve.check(i + 1);
    py::object value = qv::unpack(py::reinterpret_borrow<py::sequence>(value_list)[i], 2)[1];
    py::object previous = qv::unpack(py::reinterpret_borrow<py::sequence>(value_list)[i - 1], 2)[1];
    changes.append(value - previous);
  }
  return changes;
}

py::object get_shouyi_list(py::handle self, py::handle value_list, py::handle ratio, py::handle measure_dict) {
  return guarded(OnError::Report, [&]() -> py::object {
    const bool relative = qv::is_true(ratio);
    py::handle key = relative ? qv::name<"RatioList">() : qv::name<"DetaList">();
    if (py::object hit = cached(measure_dict, key)) return success(hit);
    std::shared_ptr<const Curve> curve = read_curve(self, value_list);
    py::list series = relative ? to_list(daily_returns(*curve)) : daily_changes(value_list, *curve);
    store(measure_dict, key, series);
    return success(series);
  });
}

// ---- excess returns -----------------------------------------------------------------------------------

py::object get_delta_shouyi_list(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"DeltaShouyiList">(measure_dict, [&](Stored stored) -> py::object {
    Outcome returns = outcome(call_with_dict(self, qv::name<"getShouyiList">(), value_list, measure_dict));
    if (!returns.ok) return failure("getShouyiList error");
    std::vector<double> daily = read_doubles(returns.value);
    std::vector<double> excess = excess_returns(self, *read_curve(self, value_list), std::move(daily));
    // The stored list and the one answered are two lists: a caller's change to its answer leaves the store alone.
    store(measure_dict, stored.key, to_list(excess));
    return success(to_list(excess));
  });
}

py::object get_delta_value_list(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"DeltaValueList">(measure_dict, [&](Stored stored) -> py::object {
    Outcome excess = outcome(call_with_dict(self, qv::name<"getDeltaShouyiList">(), value_list, measure_dict));
    if (!excess.ok) return failure("get getDeltaShouyiList error");
    py::sequence points = py::reinterpret_borrow<py::sequence>(value_list);
    py::object first = points[0];
    double money = read_point(first).second;
    py::list curve;
    curve.append(first);
    py::sequence returns = py::reinterpret_borrow<py::sequence>(excess.value);
    const size_t n = py::len(points);
    for (size_t i = 1; i < n; ++i) {
      py::object date = read_point(points[i]).first;
      money = money * (1 + to_double(returns[i - 1]));
      curve.append(py::make_tuple(date, money));
    }
    return stored(curve);
  });
}

// ---- a stored back-test's daily income ------------------------------------------------------------------

py::object get_value_list_from_back_test_json(py::handle self, py::handle backtest_json) {
  return guarded(OnError::Report, [&]() -> py::object {
    py::object income = backtest_json[py::str("everydayIncomeStr")];
    py::list curve;
    for (py::handle item : income.attr("split")(",")) {
      if (py::str(item).cast<std::string>().empty()) continue;
      std::vector<py::object> parts = qv::unpack(item.attr("split")(";"), 2);
      curve.append(py::make_tuple(parts[0], py::float_(parts[1])));
    }
    return success(curve);
  });
}

// ---- the trading-day count ----------------------------------------------------------------------------

// The days the count takes over the calendar `days`: the start once, every
// trading day after it and before the end. 0 when the span is empty.
// Every date a text: counted in one pass without the sorted copy.
Py_ssize_t count_texts(PyObject* days, PyObject* start, PyObject* end) {
  const Py_ssize_t size = PyList_GET_SIZE(days);
  Py_ssize_t before_start = 0, before_end = 0;
  bool has_start = false, has_end = false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* day = PyList_GET_ITEM(days, i);
    const int to_start = text_order(day, start), to_end = text_order(day, end);
    before_start += to_start < 0;
    before_end += to_end < 0;
    has_start |= to_start == 0;
    has_end |= to_end == 0;
  }
  const int start_to_end = text_order(start, end);
  // The sorted copy holds the start and the end once each when the calendar lacks them.
  const bool end_added = !has_end && start_to_end != 0;
  const Py_ssize_t start_at = before_start + (end_added && start_to_end > 0);
  const Py_ssize_t end_at = before_end + (!has_start && start_to_end < 0);
  return std::max<Py_ssize_t>(end_at - start_at, 0);
}

// Dates of other kinds: the host's own list, sort and search.
Py_ssize_t count_objects(py::list days, py::handle start, py::handle end) {
  if (!days.contains(start)) days.append(start);
  if (!days.contains(end)) days.append(end);
  days.attr("sort")();
  py::object cut = days[py::slice(days.attr("index")(start).cast<py::ssize_t>(),
                                  days.attr("index")(end).cast<py::ssize_t>(), 1)];
  return py::len(cut);
}

bool all_texts(PyObject* days) {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(days); ++i)
    if (!PyUnicode_CheckExact(PyList_GET_ITEM(days, i))) return false;
  return true;
}

py::object count_calendar_days(py::handle self, py::handle start_date, py::handle end_date) {
  return guarded(OnError::Report, [&]() -> py::object {
    py::object counts = qv::get_or<"_calendar_days_by_span">(self, py::none());
    py::tuple span = py::make_tuple(start_date, end_date);
    if (!counts.is_none()) {
      if (py::object count = cached(counts, span)) {
        qv::set<"calendarDays">(self, count);
        return success(count);
      }
    }
    py::list days = qv::checked(PySequence_List(qv::call_method<"get_all_trade_days">(self).ptr()));
    const Py_ssize_t count = PyUnicode_CheckExact(start_date.ptr()) && PyUnicode_CheckExact(end_date.ptr()) &&
                                     all_texts(days.ptr())
                                 ? count_texts(days.ptr(), start_date.ptr(), end_date.ptr())
                                 : count_objects(days, start_date, end_date);
    if (count == 0) return failure("no trading days");
    py::int_ result(count);
    if (counts.is_none()) {
      counts = py::dict();
      qv::set<"_calendar_days_by_span">(self, counts);
    }
    store(counts, span, result);
    qv::set<"calendarDays">(self, result);
    return success(result);
  });
}

// ---- dates and the rate -----------------------------------------------------------------------------

py::object norm2standar(py::handle self, py::handle date_str) {
  py::str text = py::str(date_str.attr("split")(",")[py::int_(0)]);
  auto part = [&](py::ssize_t from, py::ssize_t to) { return py::str(text[py::slice(from, to, 1)]); };
  py::str joined = py::str("").attr("join")(
      py::make_tuple(part(0, 4), "-", part(4, 6), "-", part(6, 8), " 00:00:00"));
  return joined;
}

py::object get_risk_free_rate(py::handle self, py::handle start_date, py::handle end_date) {
  return success(qv::get<"risk_free_rate">(self));
}

}  // namespace

void add_series(qv::ClassBuilder& cls) {
  cls.def("getShouyiList", &get_shouyi_list, py::arg("self"), py::arg("value_list"), py::arg("ratio") = true,
          py::arg("measure_dict") = py::none())
      .def("getDeltaShouyiList", &get_delta_shouyi_list, py::arg("self"), py::arg("value_list"),
           py::arg("measure_dict") = py::none())
      .def("getDeltaValueList", &get_delta_value_list, py::arg("self"), py::arg("value_list"),
           py::arg("measure_dict") = py::none())
      .def("getValueListFromBackTestJson", &get_value_list_from_back_test_json, py::arg("self"),
           py::arg("backtest_json"))
      .def("countCalendarDays", &count_calendar_days, py::arg("self"), py::arg("start_date"), py::arg("end_date"))
      .def("norm2standar", &norm2standar, py::arg("self"), py::arg("date_str"))
      .def("getRiskFreeRate", &get_risk_free_rate, py::arg("self"), py::arg("start_date"), py::arg("end_date"));
}

}  // namespace perf_gauge
