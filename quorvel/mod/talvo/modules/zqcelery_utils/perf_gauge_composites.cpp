// Composite measures of `PerfGauge`: the Calmar ratio, the Kelly score and
// the weighted stock and futures scores. The Calmar ratio and the Kelly score
// share the caller's cache; the scores compute their parts afresh each time.
#include <pybind11/pybind11.h>

#include "perf_gauge_parts.hpp"
#include "qv/python.hpp"

namespace perf_gauge {
namespace {

py::object calmar_ratio(py::handle self, py::handle value_list, py::handle measure_dict) {
  // Annualised return divided by maximum drawdown: 0.2 and 0.1 give 2.0. Both parts are asked with
  // the caller's cache, so values already computed are reused.
  return measure<"calmar_ratio">(measure_dict, [&](Stored stored) -> py::object {
    Outcome annual = outcome(call_with_dict(self, qv::name<"calculateAnnualizedReturns">(), value_list, measure_dict));
    // A failed part is logged and named in the failure text. Maximum drawdown is not asked at all
    // when the annualised return fails.
    if (!annual.ok) return warned_failure(self, "calculateAnnualizedReturns error");
    Outcome drawdown = outcome(call_with_dict(self, qv::name<"calculateMaxDrawdown">(), value_list, measure_dict));
    if (!drawdown.ok) return warned_failure(self, "calculateMaxDrawdown error");
    return stored(to_double(annual.value) * 1.0 / to_double(drawdown.value));
  });
}

py::object kelly_score(py::handle self, py::handle value_list, py::handle measure_dict) {
  // The Kelly score is `win_rate - (1 - win_rate) / win_loss`. A win rate of 0.6 and a ratio of
  // 2.0 give 0.6 - 0.4/2 = 0.4.
  return measure<"kelly_score">(measure_dict, [&](Stored stored) -> py::object {
    Outcome rate = outcome(call_with_dict(self, qv::name<"calculateWinRate">(), value_list, measure_dict));
    if (!rate.ok) return warned_failure(self, "calculateWinRate error");
    Outcome ratio = outcome(call_with_dict(self, qv::name<"calculateAverageWinLossRatio">(), value_list, measure_dict));
    if (!ratio.ok) return warned_failure(self, "calculateAverageWinLossRatio error");
    const double win_rate = to_double(rate.value), win_loss = to_double(ratio.value);
    // A zero ratio answers failure with `None`, without a warning and without calling `stored`.
    if (win_loss == 0) return failure(py::none());
    return stored(win_rate - (1 - win_rate) * 1.0 / win_loss);
  });
}

// One term of a score: the measure asked with the curve alone, or its failure text.
struct ScoreTerm {
  // The name of the method called on the object with the curve alone.
  const char* method;
  // The text answered when that method's flag is false; it is not logged.
  const char* failure_text;
};

template <qv::Text key, size_t N>
py::object score(py::handle self, py::handle value_list, py::handle measure_dict, const ScoreTerm (&parts)[N],
                 double (*combine)(const double (&)[N])) {
  // Terms are asked in the order given and the first failure stops the rest. `combine` receives
  // the values at the same indices as the `parts` array.
  return measure<key>(measure_dict, [&](Stored stored) -> py::object {
    double values[N];
    for (size_t i = 0; i < N; ++i) {
      Outcome part = outcome(call(self, qv::interned(parts[i].method), value_list));
      if (!part.ok) return failure(parts[i].failure_text);
      values[i] = to_double(part.value);
    }
    return stored(combine(values));
  });
}

// Both risk terms are added, as the weights are given.
constexpr ScoreTerm kStockTerms[] = {{"calculateSharpeRatio", "calculateSharpeRatio error"},
                                     {"calculateYield", "calculateYield error"},
                                     {"calculateBenchYield", "calculateBenchYield error"},
                                     {"calculateVolatility", "calculateVolatility error"},
                                     {"calculateMaxDrawdown", "calculateMaxDrawdown error"}};

double stock_combination(const double (&v)[5]) {
  // Weights are 0.3 for Sharpe, 0.3 for yield minus bench yield, 0.15 for volatility and 0.25 for
  // drawdown. The values {1.0, 0.2, 0.1, 0.05, 0.1} give 0.3 + 0.03 + 0.0075 + 0.025 = 0.3625.
  return v[0] * 0.3 + (v[1] - v[2]) * 0.3 + v[3] * 0.15 + v[4] * 0.25;
}

// The order here fixes which weight each term gets in `futures_combination`.
constexpr ScoreTerm kFuturesTerms[] = {{"calculateSharpeRatio", "calculateSharpeRatio error"},
                                       {"calculateAnnualizedReturns", "calculateAnnualizedReturns error"},
                                       {"calculateMaxDrawdown", "calculateMaxDrawdown error"}};

// The values {1.5, 0.2, 0.1} give 0.6 + 0.08 + 0.02 = 0.7.
double futures_combination(const double (&v)[3]) { return v[0] * 0.4 + v[1] * 0.4 + v[2] * 0.2; }

py::object stock_score(py::handle self, py::handle value_list, py::handle measure_dict) {
  return score<"stock_score">(self, value_list, measure_dict, kStockTerms, &stock_combination);
}

py::object futures_score(py::handle self, py::handle value_list, py::handle measure_dict) {
  return score<"futures_score">(self, value_list, measure_dict, kFuturesTerms, &futures_combination);
}

}  // namespace

// Registers the four composites on the class under their Python method names.
void add_composites(qv::ClassBuilder& cls) {
  def_measure(cls, "calculateCalmarRatio", &calmar_ratio);
  def_measure(cls, "calculateKellyScore", &kelly_score);
  def_measure(cls, "calculateStockScore", &stock_score);
  def_measure(cls, "calculateFuturesScore", &futures_score);
}

}  // namespace perf_gauge
