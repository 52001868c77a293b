// Return measures of `PerfGauge`: total and annualised returns of the curve
// and of the current benchmark, the annualised excess return, and the mean
// and spread of the daily (excess) returns.
//
// The annualised members work on a dictionary of their own for the call when
// the caller gives none, so what they ask of each other is computed
// once either way.
#include <pybind11/pybind11.h>

#include "perf_gauge_parts.hpp"
#include "qv/python.hpp"

namespace perf_gauge {
namespace {

// Gives the annualised measures a dict to hand to the measures they call. When the caller passed
// None, a new empty dict is made for this call. Otherwise the caller's own dict object is used,
// not a copy, so whatever the nested measures store lands in it.
py::object own_dict(py::handle measure_dict) {
  return measure_dict.is_none() ? py::dict() : py::reinterpret_borrow<py::object>(measure_dict);
}

// (last - first) / first of a curve's values; the quotient of a benchmark's closes follows IEEE arithmetic.
double curve_return(py::handle curve, bool ieee) {
  const double last = read_point(item(curve, -1)).second;
  const double first = read_point(item(curve, 0)).second;
  return ieee ? (last - first) / first : total_return(first, last);
}

// countCalendarDays(first date, last date) through the object.
Outcome day_count(py::handle self, py::handle curve) {
  auto [first, last] = first_and_last_dates(curve);
  return outcome(call(self, qv::name<"countCalendarDays">(), first, last));
}

py::object calculate_yield(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"yield">(measure_dict, [&](Stored stored) -> py::object {
    // The quotient is taken before the length test, but any curve with fewer than two points still
    // stores 0.0.
    const double quotient = curve_return(value_list, false);
    return stored(py::len(value_list) < 2 ? 0.0 : quotient);
  });
}

py::object calculate_bench_yield(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"benchmark_yield">(measure_dict, [&](Stored stored) -> py::object {
    // The benchmark yield ignores value_list and reads market_price_list from the object itself.
    py::object prices = qv::get<"market_price_list">(self);
    const double quotient = curve_return(prices, true);
    return stored(py::len(prices) < 2 ? 0.0 : quotient);
  });
}

py::object calculate_annualized_returns(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"annual_yield">(measure_dict, [&](Stored stored) -> py::object {
    // Taken before the length check so that calculateYield below stores into the same dict the
    // caller sees, or into this call's fresh one.
    py::object dict = own_dict(measure_dict);
    if (py::len(value_list) < 2) return stored(0.0);
    // Failures of the nested yield or of the day count are warned through the object and end the
    // measure without storing a value.
    Outcome total = outcome(call_with_dict(self, qv::name<"calculateYield">(), value_list, dict));
    if (!total.ok) return warned_failure(self, "getcalculateYield error");
    Outcome days = day_count(self, value_list);
    if (!days.ok) return warned_failure(self, "getTradeDays error");
    // The yield is passed as growth: a total return of 0.2 is handed over as 1.2, together with
    // the calendar-day count of the curve's own first and last dates.
    return stored(annualised(1 + to_double(total.value), to_double(days.value)));
  });
}

py::object calculate_bench_annua_returns(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"benchmark_annual_yield">(measure_dict, [&](Stored stored) -> py::object {
    py::object dict = own_dict(measure_dict);
    py::object prices = qv::get<"market_price_list">(self);
    // The length test, the yield and the day count all use the benchmark's price curve, so it is
    // annualised over its own dates rather than the strategy's.
    if (py::len(prices) < 2) return stored(0.0);
    Outcome total = outcome(call_with_dict(self, qv::name<"calculateBenchYield">(), prices, dict));
    if (!total.ok) return warned_failure(self, "getBenchYield error");
    Outcome days = day_count(self, prices);
    if (!days.ok) return warned_failure(self, "getTradeDays error");
    return stored(annualised(1 + to_double(total.value), to_double(days.value)));
  });
}

py::object calc_exceed_annual_yield(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"exceed_annual_yield">(measure_dict, [&](Stored stored) -> py::object {
    py::object dict = own_dict(measure_dict);
    if (py::len(value_list) < 2) return stored(0.0);
    Outcome total = outcome(call_with_dict(self, qv::name<"calculateYield">(), value_list, dict));
    // Unlike the other annualised measures, these failures are returned without a warning on the
    // object.
    if (!total.ok) return failure("getcalculateYield error");
    Outcome bench = outcome(call_with_dict(self, qv::name<"calculateBenchYield">(), value_list, dict));
    if (!bench.ok) return failure("getBenchYield error");
    Outcome days = day_count(self, value_list);
    if (!days.ok) return failure("getTradeDays error");
    // Excess growth is the strategy's growth less the benchmark's total return. For example, a
    // yield of 0.2 and a benchmark yield of 0.05 give 1.15.
    const double growth = (1 + to_double(total.value)) - to_double(bench.value);
    return stored(annualised(growth, to_double(days.value)));
  });
}

// A reduction of the daily excess returns.
template <qv::Text key, double (*reduce)(const std::vector<double>&)>
py::object excess_reduction(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<key>(measure_dict, [&](Stored stored) -> py::object {
    // Passes the caller's measure_dict unchanged (possibly None), so the excess series is shared
    // only when the caller supplied a dict.
    Outcome excess = outcome(call_with_dict(self, qv::name<"getDeltaShouyiList">(), value_list, measure_dict));
    if (!excess.ok) return failure("get getDeltaShouyiList error");
    return stored(reduce(read_doubles(excess.value)));
  });
}

py::object calculate_average_yield(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"average_yield">(measure_dict, [&](Stored stored) -> py::object {
    // Mean of the daily returns that getShouyiList produces for this curve.
    Outcome returns = outcome(call_with_dict(self, qv::name<"getShouyiList">(), value_list, measure_dict));
    if (!returns.ok) return failure("getShouyiList error");
    return stored(numpy_mean(read_doubles(returns.value)));
  });
}

}  // namespace

// Binds each Python method name to its function. The stored keys (for example "yield" or
// "standard") differ from these method names. calculateStandard and calculateAverage_Extra_Yield
// share one template, differing only in the reduction and key.
void add_returns(qv::ClassBuilder& cls) {
  def_measure(cls, "calculateYield", &calculate_yield);
  def_measure(cls, "calculateAnnualizedReturns", &calculate_annualized_returns);
  def_measure(cls, "calculateBenchYield", &calculate_bench_yield);
  def_measure(cls, "calculateBenchAnnuaReturns", &calculate_bench_annua_returns);
  def_measure(cls, "calcExceedAnnualYield", &calc_exceed_annual_yield);
  def_measure(cls, "calculateStandard", &excess_reduction<"standard", &numpy_std>);
  def_measure(cls, "calculateAverageYield", &calculate_average_yield);
  def_measure(cls, "calculateAverage_Extra_Yield", &excess_reduction<"average_extra_yield", &numpy_mean>);
}

}  // namespace perf_gauge
