// Risk measures of `PerfGauge`: drawdown, volatilities, downside risk,
// tracking error and the information, Sharpe and Sortino ratios. Curve and
// benchmark are paired by date through `market_ratio_dict`.
#include <pybind11/pybind11.h>

#include "perf_gauge_parts.hpp"
#include "qv/python.hpp"

namespace perf_gauge {
namespace {

py::object max_drawdown(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"max_drawdown">(measure_dict, [&](Stored stored) -> py::object {
    // The curve is read and then checked as a whole before any value is used.
    std::shared_ptr<const Curve> curve = read_curve(self, value_list);
    curve->check_all();
    const std::vector<double>& values = curve->values;
    // An empty curve raises the same IndexError text as indexing an empty Python list.
    if (values.empty()) qv::raise(PyExc_IndexError, "list index out of range");
    // The running peak starts at the first value. The first iteration always sets largest, and
    // later drawdowns replace it only when larger.
    double peak = values[0], largest = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      if (values[i] > peak) peak = values[i];
      // Drawdown from the highest value seen so far. For example, values 100, 120 and 90 give a
      // peak of 120 and a drawdown of 1 − 90/120 = 0.25.
      const double drawdown = 1 - divide(values[i], peak);
      if (i == 0 || drawdown > largest) largest = drawdown;
    }
    return stored(largest);
  });
}

// The information ratio or the tracking error from the annualised excess returns.
template <qv::Text key, double (*figure)(const std::vector<double>&)>
py::object excess_measure(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<key>(measure_dict, [&](Stored stored) -> py::object {
    std::shared_ptr<const Curve> curve = read_curve(self, value_list);
    // Excess returns pair each daily return with the benchmark ratio of the same date.
    std::vector<double> excess = excess_returns(self, *curve, daily_returns(*curve));
    auto [first, last] = first_and_last_dates(value_list);
    // The calendar-day count only gates the result: a failing count makes the measure a failure,
    // and its value is not used in the figure.
    if (!outcome(call(self, qv::name<"countCalendarDays">(), first, last)).ok) return failure("no trading days");
    return stored(figure(excess));
  });
}

double information_ratio(const std::vector<double>& excess) {
  // The mean daily excess is scaled by 250 and the deviation by year_root(). A zero deviation
  // yields an infinity or NaN through plain double division.
  const double mean = numpy_mean(excess) * 250;
  const double deviation = numpy_std(excess) * year_root();
  return mean / deviation;
}

double tracking_error(const std::vector<double>& excess) { return numpy_std(excess) * year_root(); }

py::object downside_risk(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"downside_risk">(measure_dict, [&](Stored stored) -> py::object {
    std::shared_ptr<const Curve> curve = read_curve(self, value_list);
    // returns and ratios are walked by the same index, so ratios must hold at least as many
    // entries as returns.
    std::vector<double> returns = daily_returns(*curve);
    std::vector<double> ratios = ratios_by_date(self, *curve);
    double shortfall = 0;
    for (size_t k = 0; k < returns.size(); ++k)
      if (returns[k] < ratios[k]) shortfall += std::pow(returns[k] - ratios[k], 2.0);
    const double days = static_cast<double>(returns.size());
    // For example, returns −0.02 and 0.01 against ratios 0 and 0 give a shortfall of 0.0004. Then
    // 250 × 0.0004 / 2 = 0.05, whose square root is about 0.224.
    return stored(std::sqrt(divide(250 * shortfall, days)));
  });
}

py::object sortino(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"sortino">(measure_dict, [&](Stored stored) -> py::object {
    // The annualised return and the downside risk are computed through the same measure_dict, so
    // results stored there are shared with other measures.
    Outcome annual = outcome(call_with_dict(self, qv::name<"calculateAnnualizedReturns">(), value_list, measure_dict));
    if (!annual.ok) return failure("getAnnualYield error");
    auto [first, last] = first_and_last_dates(value_list);
    Outcome rate = outcome(call(self, qv::name<"getRiskFreeRate">(), first, last));
    // A failing risk-free rate only warns on the object; the ratio is still computed.
    if (!rate.ok) warn(self, "getRiskFreeRate error");
    Outcome downside = outcome(call_with_dict(self, qv::name<"calculateDownsideRisk">(), value_list, measure_dict));
    if (!downside.ok) return failure("getdownside_risk error");
    const double excess = to_double(annual.value) - to_double(rate.value);
    // The ratio is (annualised return − rate) / downside risk, divided through divide().
    return stored(divide(excess, to_double(downside.value)));
  });
}

// The annualised sample deviation of daily returns; fewer than two give 0.0.
double sample_volatility(const std::vector<double>& returns) {
  // Sums squared deviations from the mean, then divides by n − 1 (sample variance). For example,
  // returns 0.01 and 0.03 give a mean of 0.02 and a sum of 0.0002, whose square root over 1 is
  // about 0.0141 before scaling by year_root().
  const double mean = numpy_mean(returns);
  double sum = 0;
  for (double r : returns) sum += (r - mean) * (r - mean);
  // Zero or one return gives 0.0, keeping n − 1 from reaching zero.
  if (returns.size() < 2) return 0.0;
  return std::sqrt(sum / static_cast<double>(returns.size() - 1)) * year_root();
}

py::object volatility(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"volatility">(measure_dict, [&](Stored stored) -> py::object {
    Outcome returns = outcome(call_with_dict(self, qv::name<"getShouyiList">(), value_list, measure_dict));
    if (!returns.ok) return failure("getShouyiList error");
    return stored(sample_volatility(read_doubles(returns.value)));
  });
}

py::object benchmark_volatility(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"benchmark_volatility">(measure_dict, [&](Stored stored) -> py::object {
    std::vector<double> ratios;
    // Ignores value_list and takes the second element of each pair in market_ratio_list, in list
    // order.
    for (py::handle pair : qv::get<"market_ratio_list">(self)) ratios.push_back(read_point(pair).second);
    return stored(sample_volatility(ratios));
  });
}

py::object max_volatility(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"max_volatility">(measure_dict, [&](Stored stored) -> py::object {
    std::shared_ptr<const Curve> curve = read_curve(self, value_list);
    curve->check_all();
    const std::vector<double>& values = curve->values;
    // An empty curve raises the same ValueError text as Python's max() on an empty sequence.
    if (values.empty()) qv::raise(PyExc_ValueError, "max() arg is an empty sequence");
    double highest = values[0], lowest = values[0];
    for (double v : values) {
      if (v > highest) highest = v;
      if (v < lowest) lowest = v;
    }
    // Range over the lowest value. For example, lowest 80 and highest 100 give 0.25. A lowest
    // value of 0 yields an infinity or NaN.
    return stored((highest - lowest) / lowest);
  });
}

py::object sharpe_ratio(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"sharpe_ratio">(measure_dict, [&](Stored stored) -> py::object {
    // Both nested measures are called without measure_dict, so they do not share the caller's
    // dict.
    Outcome spread = outcome(call(self, qv::name<"calculateVolatility">(), value_list));
    if (!spread.ok) return failure("calculateVolatility error");
    Outcome annual = outcome(call(self, qv::name<"calculateAnnualizedReturns">(), value_list));
    if (!annual.ok) return warned_failure(self, "calculateAnnualizedReturns error");
    // The rate is the object's risk_free_rate attribute read directly, not via getRiskFreeRate.
    const double excess = to_double(annual.value) - to_double(qv::get<"risk_free_rate">(self));
    return stored(divide(excess, to_double(spread.value)));
  });
}

}  // namespace

// Registers the risk measures. calculateInformationRatio and calculateTrackingError share one
// template, differing in the figure and key.
void add_risk(qv::ClassBuilder& cls) {
  def_measure(cls, "calculateMaxDrawdown", &max_drawdown);
  def_measure(cls, "calculateInformationRatio", &excess_measure<"information_ratio", &information_ratio>);
  def_measure(cls, "calculateTrackingError", &excess_measure<"tracking_error", &tracking_error>);
  def_measure(cls, "calculateDownsideRisk", &downside_risk);
  def_measure(cls, "calculateSortino", &sortino);
  def_measure(cls, "calculateVolatility", &volatility);
  def_measure(cls, "calculateBenchmarkVolatility", &benchmark_volatility);
  def_measure(cls, "calculateMaxVolatility", &max_volatility);
  def_measure(cls, "calculateSharpeRatio", &sharpe_ratio);
}

}  // namespace perf_gauge
