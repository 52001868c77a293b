// Win and loss statistics of `PerfGauge`: a daily value above 0 is a win, 0
// or below a loss (NaN is neither). The members read the daily series through
// the object, so one walk of the curve serves them all within a batch.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "perf_gauge_parts.hpp"
#include "qv/python.hpp"

namespace perf_gauge {
namespace {

py::object daily_changes(py::handle self, py::handle value_list, py::handle measure_dict) {
  return call(self, qv::name<"getShouyiList">(), value_list, py::bool_(false), measure_dict);
}

py::object daily_returns_of(py::handle self, py::handle value_list, py::handle measure_dict) {
  return call_with_dict(self, qv::name<"getShouyiList">(), value_list, measure_dict);
}

// Order is kept. Wins take x > 0 and losses take x <= 0, so NaN, for which both comparisons are
// false, lands in neither. Example: {0.2, 0, -0.1, NaN} gives {0.2} for wins and {0, -0.1} for
// losses.
std::vector<double> select(const std::vector<double>& series, bool wins) {
  std::vector<double> chosen;
  for (double x : series)
    if (wins ? x > 0 : x <= 0) chosen.push_back(x);
  return chosen;
}

// Uses the same test as select but builds no vector; each true comparison adds 1 to n.
size_t count(const std::vector<double>& series, bool wins) {
  size_t n = 0;
  for (double x : series) n += wins ? x > 0 : x <= 0;
  return n;
}

py::object trade_times(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"trade_times">(measure_dict, [&](Stored stored) -> py::object {
    // The length is made signed before subtracting, so an empty value_list gives -1 trades instead
    // of wrapping around.
    return stored(py::int_(static_cast<py::ssize_t>(py::len(value_list)) - 1));
  });
}

// Wins or losses counted over the daily changes; the series' flag is not looked at.
template <qv::Text key, bool wins>
py::object times(py::handle self, py::handle value_list, py::handle measure_dict) {
  // The key template argument is all that keeps the win and loss instances apart under measure.
  return measure<key>(measure_dict, [&](Stored stored) -> py::object {
    Outcome changes = outcome(daily_changes(self, value_list, measure_dict));
    const size_t n = count(read_doubles(changes.value), wins);
    return stored(py::int_(n));
  });
}

template <qv::Text key, bool wins>
py::object average_yield(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<key>(measure_dict, [&](Stored stored) -> py::object {
    Outcome returns = outcome(daily_returns_of(self, value_list, measure_dict));
    if (!returns.ok) return warned_failure(self, "getShouyiList error");
    // The mean covers only the chosen side. A series with no days on that side hands numpy_mean an
    // empty vector.
    return stored(py::float_(numpy_mean(select(read_doubles(returns.value), wins))));
  });
}

py::object asset_win_loss_ratio(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"win_loss_ratio">(measure_dict, [&](Stored stored) -> py::object {
    // Zero days count as losses here, because select puts x <= 0 on the loss side.
    Outcome changes = outcome(daily_changes(self, value_list, measure_dict));
    if (!changes.ok) return warned_failure(self, "getShouyiList error");
    std::vector<double> series = read_doubles(changes.value);
    std::vector<double> wins = select(series, true), losses = select(series, false);
    const double win_sum = numpy_sum(wins.data(), wins.size());
    const double loss_sum = numpy_sum(losses.data(), losses.size());
    // The 0.001 added to the loss size keeps the quotient finite when there are no losses.
    // Example: wins {0.02, 0.03} and losses {-0.01, 0} give 0.05 / 0.011 ≈ 4.545.
    return stored(py::float_(win_sum * 1.0 / (std::fabs(loss_sum) + 0.001)));
  });
}

py::object average_win_loss_ratio(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"average_win_loss_ratio">(measure_dict, [&](Stored stored) -> py::object {
    // The two averages are read through the object's own methods, so any override of them, and the
    // same measure_dict, apply. Each failure is reported with the name of the step that failed.
    Outcome win = outcome(call(self, qv::name<"calculateAverageWinYield">(), value_list, measure_dict));
    if (!win.ok) return warned_failure(self, "calculateAverageWinYield error");
    Outcome loss = outcome(call(self, qv::name<"calculateAverageLossYield">(), value_list, measure_dict));
    if (!loss.ok) return warned_failure(self, "calculateAverageLossYield error");
    // The term added here is 1e-06, not the 0.001 of the asset ratio. Example: average win 0.02
    // and average loss -0.01 give 0.02 / 0.010001 ≈ 1.9998.
    const double ratio = to_double(win.value) * 1.0 / (std::fabs(to_double(loss.value)) + 1e-06);
    return stored(py::float_(ratio));
  });
}

py::object win_rate(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"win_rate">(measure_dict, [&](Stored stored) -> py::object {
    Outcome returns = outcome(daily_returns_of(self, value_list, measure_dict));
    if (!returns.ok) return failure("getShouyiList error");
    std::vector<double> series = read_doubles(returns.value);
    const size_t wins = count(series, true);
    if (series.empty()) return failure("no shouyi list");
    // Adding 0.001 to the day count keeps the rate just under 1 even when every day wins: 10 wins
    // of 10 give 10 / 10.001 ≈ 0.9999.
    const double rate = static_cast<double>(wins) / (static_cast<double>(series.size()) + 0.001);
    return stored(py::float_(rate));
  });
}

py::object benchmark_win_rate(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"benchmark_win_rate">(measure_dict, [&](Stored stored) -> py::object {
    Outcome excess = outcome(call_with_dict(self, qv::name<"getDeltaShouyiList">(), value_list, measure_dict));
    if (!excess.ok) return failure("getDeltaShouyiList error");
    std::vector<double> series = read_doubles(excess.value);
    if (series.empty()) return failure("no delta shouyi list");
    // Nothing is added to the denominator here because the empty case has already returned.
    // Example: 3 positive excess days of 4 give exactly 0.75.
    const double rate = static_cast<double>(count(series, true)) / static_cast<double>(series.size());
    return stored(py::float_(rate));
  });
}

// `int(x)` of a product that may not be finite, with the host's errors.
size_t truncated(double x) {
  if (std::isnan(x)) qv::raise(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(x)) qv::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  // Products at or above 1.8e19 become SIZE_MAX rather than being cast, so the cast only sees
  // values a 64-bit size_t holds.
  return x >= 1.8e19 ? SIZE_MAX : static_cast<size_t>(x);
}

py::object top_percent_income_ratio(py::handle self, py::handle value_list, py::handle percent,
                                    py::handle measure_dict) {
  return guarded(OnError::Report, [&]() -> py::object {
    // The sign of percent picks the side. A positive value reads winning days, largest first; zero
    // or a negative value reads losing days, most negative first. Each side has its own cache key.
    const bool top_side = percent > py::int_(0);
    py::handle key = top_side ? qv::name<"top5Win_ratio">() : qv::name<"Low5WinRatio">();
    // A cached value returns before any series is read.
    if (py::object hit = cached(measure_dict, key)) return success(hit);
    Outcome returns = outcome(daily_returns_of(self, value_list, measure_dict));
    if (!returns.ok) return warned_failure(self, "getShouyiList error");
    std::vector<double> chosen = select(read_doubles(returns.value), top_side);
    if (top_side)
      std::stable_sort(chosen.begin(), chosen.end(), [](double a, double b) { return a > b; });
    else
      std::stable_sort(chosen.begin(), chosen.end());
    const double total = numpy_sum(chosen.data(), chosen.size());
    // An empty side or a zero total fails here. This also keeps n - 1 below from wrapping and the
    // final division from being by zero.
    if (chosen.empty() || total == 0) return failure("No Trade list");
    const size_t n = chosen.size();
    // max_id is an index, so the loop sums max_id + 1 items. Example: 40 wins with percent 0.05
    // give max_id 2, so the three largest are summed; a percent above 1 is capped at the last
    // index.
    size_t max_id = truncated(static_cast<double>(n) * std::fabs(to_double(percent)));
    if (max_id > n - 1) max_id = n - 1;
    double partial = 0;
    for (size_t i = 0; i <= max_id; ++i) partial += chosen[i];
    // On the loss side both sums are negative, so the share is still positive: -0.3 of -0.5 gives
    // 60.
    return done(measure_dict, key, py::float_(partial * 100.0 / total));
  });
}

// The largest single amount as a percentage of the total, from a stored summary.
template <qv::Text largest, qv::Text average, qv::Text times>
py::object income_ratio(py::handle self, py::handle backtest_json) {
  return guarded(OnError::None, [&]() -> py::object {
    py::object most = backtest_json[qv::name<largest>()];
    py::object mean = backtest_json[qv::name<average>()];
    py::object count = backtest_json[qv::name<times>()];
    // The total is rebuilt from the summary as average times count. Example: maxIncome 0.05,
    // averageProfitYield 0.01 and profitTimes 10 give 0.05 * 100 / 0.1 ≈ 50.
    py::object total = mean * count;
    // A zero total yields a failure carrying None instead of dividing.
    if (qv::equals(total, py::int_(0))) return failure(py::none());
    return success(most * py::float_(100.0) / total);
  });
}

}  // namespace

void add_win_loss(qv::ClassBuilder& cls) {
  def_measure(cls, "calculateTradeTimes", &trade_times);
  def_measure(cls, "calculateWinTimes", &times<"win_times", true>);
  def_measure(cls, "calculateLossTimes", &times<"loss_times", false>);
  def_measure(cls, "calculateAverageWinYield", &average_yield<"average_win_yield", true>);
  def_measure(cls, "calculateAverageLossYield", &average_yield<"average_loss_yield", false>);
  def_measure(cls, "calculateAssetWinLossRatio", &asset_win_loss_ratio);
  def_measure(cls, "calculateAverageWinLossRatio", &average_win_loss_ratio);
  def_measure(cls, "calculateWinRate", &win_rate);
  def_measure(cls, "calculateBenchmarkWinRate", &benchmark_win_rate);
  // These three are registered with cls.def and explicit keyword defaults, not through
  // def_measure. percent defaults to 0.05 and measure_dict to None.
  cls.def("calculateTopPercentIncomeRatio", &top_percent_income_ratio, py::arg("self"), py::arg("value_list"),
          py::arg("percent") = 0.05, py::arg("measure_dict") = py::none());
  cls.def("maxIncomeRatio", &income_ratio<"maxIncome", "averageProfitYield", "profitTimes">, py::arg("self"),
          py::arg("backtest_json"));
  cls.def("minIncomeRatio", &income_ratio<"minIncome", "averageLoseYield", "lossesTimes">, py::arg("self"),
          py::arg("backtest_json"));
}

}  // namespace perf_gauge
