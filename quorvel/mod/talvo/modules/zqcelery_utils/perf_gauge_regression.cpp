// Regression measures of `PerfGauge`: beta, the up- and down-market betas,
// alpha, the up- and down-market alphas and the Treynor ratio. The strategy's
// day ratio of a date is paired with the benchmark's ratio of the same date.
#include <pybind11/pybind11.h>

#include <optional>

#include "perf_gauge_parts.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace perf_gauge {
namespace {

py::handle beta_meta_name() { return qv::name<"_PerfGauge__calculateBetaMeta">(); }

// The slope of the strategy ratios on the market ratios, both moments over N - 1;
// nothing when the two differ in length.
std::optional<double> slope(const std::vector<double>& market, const std::vector<double>& strategy) {
  if (market.size() != strategy.size()) return std::nullopt;
  const double market_mean = numpy_mean(market), strategy_mean = numpy_mean(strategy);
  std::vector<double> products(market.size()), squares(market.size());
  for (size_t k = 0; k < market.size(); ++k) {
    const double m = market[k] - market_mean;
    products[k] = m * (strategy[k] - strategy_mean);
    squares[k] = m * m;
  }
  const double normaliser = static_cast<double>(market.size()) - 1;
  const double covariance = numpy_sum(products.data(), products.size()) / normaliser;
  const double variance = numpy_sum(squares.data(), squares.size()) / normaliser;
  return covariance * 1.0 / variance;
}

py::object calculate_beta_meta(py::handle self, py::handle market_ratio_list, py::handle portfoilo_ratio_list) {
  return guarded(OnError::None, [&]() -> py::object {
    std::optional<double> beta = slope(read_doubles(market_ratio_list), read_doubles(portfoilo_ratio_list));
    if (!beta) return failure(py::none());
    return success(*beta);
  });
}

// `self.__calculateBetaMeta(market, strategy)`: straight to the slope when it is the class's own.
Outcome beta_meta(py::handle self, const std::vector<double>& market, const std::vector<double>& strategy) {
  if (is_own(self, beta_meta_name())) {
    std::optional<double> beta = slope(market, strategy);
    if (!beta) return {false, py::none()};
    return {true, py::float_(*beta)};
  }
  return outcome(call(self, beta_meta_name(), to_list(market), to_list(strategy)));
}

// Day pairs of a curve: the strategy's ratio and the market's ratio of each date after the first.
struct DayPairs {
  std::shared_ptr<const Curve> curve;
  std::vector<double> strategy, market;
};

DayPairs day_pairs(py::handle self, py::handle value_list) {
  DayPairs pairs{read_curve(self, value_list), {}, {}};
  pairs.strategy = daily_returns(*pairs.curve);
  pairs.market = ratios_by_date(self, *pairs.curve);
  return pairs;
}

py::object calculate_beta(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"beta", OnError::None>(measure_dict, [&](Stored stored) -> py::object {
    DayPairs pairs = day_pairs(self, value_list);
    Outcome beta = beta_meta(self, pairs.market, pairs.strategy);
    if (!beta.ok) return warned_failure(self, "__calculateBetaMeta error");
    return stored(beta.value);
  });
}

// Day positions of the up-market days (ratio above the mean) and of the others.
struct Sides {
  std::vector<size_t> up, down;
};

Sides split(const std::vector<double>& market) {
  const double mean = numpy_mean(market);
  Sides sides;
  for (size_t k = 0; k < market.size(); ++k) {
    if (market[k] > mean) sides.up.push_back(k);
    if (market[k] <= mean) sides.down.push_back(k);
  }
  return sides;
}

// How a dual measure's body answers with its up- and down-market figures: both stored, (True, (up, down)).
struct StoredBoth {
  py::handle measure_dict, up_key, down_key;
  py::object operator()(py::handle up, py::handle down) const {
    store(measure_dict, up_key, up);
    store(measure_dict, down_key, down);
    return success(py::make_tuple(up, down));
  }
};

// The skeleton of `measure` for a figure stored under two keys: both stored answer without the body.
template <qv::Text up, qv::Text down, OnError mode, typename Body>
py::object dual_measure(py::handle measure_dict, Body&& body) {
  return guarded(mode, [&]() -> py::object {
    if (holds(measure_dict, qv::name<up>()) && holds(measure_dict, qv::name<down>())) {
      py::object up_value = measure_dict[qv::name<up>()];
      return success(py::make_tuple(up_value, py::object(measure_dict[qv::name<down>()])));
    }
    return body(StoredBoth{measure_dict, qv::name<up>(), qv::name<down>()});
  });
}

py::object calculate_dual_beta(py::handle self, py::handle value_list, py::handle measure_dict) {
  return dual_measure<"beta+", "beta-", OnError::None>(measure_dict, [&](StoredBoth stored) -> py::object {
    DayPairs pairs = day_pairs(self, value_list);
    Sides sides = split(pairs.market);
    const std::vector<size_t>* chosen[2] = {&sides.up, &sides.down};
    // The strategy's ratio by date: a later point of the same date replaces an earlier one.
    std::vector<double> ratio_of_day = pairs.strategy;
    if (!pairs.curve->dates_increasing) {
      py::dict ratio_by_date;
      for (size_t k = 0; k < pairs.strategy.size(); ++k)
        ratio_by_date[pairs.curve->dates[k + 1]] = py::float_(pairs.strategy[k]);
      for (size_t k = 0; k < pairs.strategy.size(); ++k)
        ratio_of_day[k] = to_double(ratio_by_date[pairs.curve->dates[k + 1]]);
    }
    py::object betas[2];
    for (int side = 0; side < 2; ++side) {
      std::vector<double> market, strategy;
      for (size_t k : *chosen[side]) {
        strategy.push_back(ratio_of_day[k]);
        market.push_back(pairs.market[k]);
      }
      Outcome beta = beta_meta(self, market, strategy);
      if (!beta.ok) {
        warn(self, "calculateBetaMeta error");
        return failure(py::none());
      }
      betas[side] = beta.value;
    }
    return stored(betas[0], betas[1]);
  });
}

// The strategy's annualised return in excess of what its beta on the market's predicts.
double alpha_over(double strategy, double market, double beta, double rf) {
  return strategy - (rf + (market - rf) * beta);
}

// The benchmark is read before the cache is asked, so this member keeps its own guard.
py::object calculate_alpha(py::handle self, py::handle value_list, py::handle market_value_list,
                           py::handle measure_dict) {
  return guarded(OnError::Report, [&]() -> py::object {
    py::object benchmark = market_value_list.is_none() ? qv::get<"market_price_list">(self)
                                                       : py::reinterpret_borrow<py::object>(market_value_list);
    if (py::object hit = cached(measure_dict, qv::name<"alpha">())) return success(hit);
    Outcome strategy = outcome(call_with_dict(self, qv::name<"calculateAnnualizedReturns">(), value_list, measure_dict));
    if (!strategy.ok) return warned_failure(self, "calculateAnnualizedReturns error");
    Outcome market = outcome(call(self, qv::name<"calculateAnnualizedReturns">(), benchmark));
    if (!market.ok) return warned_failure(self, "calculateAnnualizedReturns error");
    Outcome beta = outcome(call_with_dict(self, qv::name<"calculateBeta">(), value_list, measure_dict));
    if (!beta.ok) return failure("calculateBeta error");
    const double rf = to_double(qv::get<"risk_free_rate">(self));
    const double alpha = alpha_over(to_double(strategy.value), to_double(market.value), to_double(beta.value), rf);
    return done(measure_dict, qv::name<"alpha">(), alpha);
  });
}

// calculateAlpha(value_list=..., market_value_list=...) through the object.
py::object alpha_of(py::handle self, py::handle curve, py::handle benchmark) {
  return qv::call_method<"calculateAlpha">(self, qv::kw<"value_list">(curve), qv::kw<"market_value_list">(benchmark));
}

// Both sides' alphas computed here, as `calculateAlpha` computes them over the
// sides' sub-curves, when the members it asks are the class's own and the
// curve's dates are increasing texts. Nothing when a side would take a path of
// failures or warnings (a zero value or close, a failed count, an overflow):
// the caller then asks the members through the object, which says so. An
// error that is not a failure (an interrupt, exhausted memory) is raised.
// The formulas are the members' own: the total return and its annualising,
// the day returns, the slope and the alpha.
std::optional<std::pair<double, double>> own_side_alphas(py::handle self, const Curve& curve,
                                                          const std::vector<double>& market, const Sides& sides) {
  for (const char* member : {"calculateAlpha", "calculateAnnualizedReturns", "calculateYield", "calculateBeta"})
    if (!is_own(self, qv::interned(member))) return std::nullopt;
  if (!is_own(self, beta_meta_name()) || !curve.dates_increasing) return std::nullopt;
  try {
    const std::vector<double> closes = numbers_by_date(curve, qv::get<"market_price_dict">(self));
    double alphas[2];
    const std::vector<size_t>* chosen[2] = {&sides.up, &sides.down};
    for (int side = 0; side < 2; ++side) {
      const std::vector<size_t>& days = *chosen[side];
      const size_t n = days.size();
      for (size_t k : days)
        if (curve.values[k + 1] == 0 || closes[k] == 0) return std::nullopt;
      // Annualised over the side's own span, asked through the object.
      auto annual = [&](const std::vector<double>& series) -> std::optional<double> {
        if (n < 2) return 0.0;
        const double total = total_return(series[days[0]], series[days[n - 1]]);
        Outcome count = outcome(call(self, qv::name<"countCalendarDays">(), curve.dates[days[0] + 1],
                                     curve.dates[days[n - 1] + 1]));
        if (!count.ok) return std::nullopt;
        return annualised(1 + total, to_double(count.value));
      };
      // The values of the days after the first, as `market` and `closes` hold them.
      std::vector<double> values;
      if (!curve.values.empty()) values.assign(curve.values.begin() + 1, curve.values.end());
      std::optional<double> strategy = annual(values), benchmark = annual(closes);
      if (!strategy || !benchmark) return std::nullopt;
      std::vector<double> strategy_ratios, market_ratios;
      for (size_t j = 1; j < n; ++j) {
        strategy_ratios.push_back(day_return(values[days[j - 1]], values[days[j]]));
        market_ratios.push_back(market[days[j]]);
      }
      const double beta = *slope(market_ratios, strategy_ratios);
      const double rf = to_double(qv::get<"risk_free_rate">(self));
      alphas[side] = alpha_over(*strategy, *benchmark, beta, rf);
    }
    return std::make_pair(alphas[0], alphas[1]);
  } catch (py::error_already_set& error) {
    if (!qv::is_ordinary(error)) throw;
    return std::nullopt;
  }
}

py::object calculate_dual_alpha(py::handle self, py::handle value_list, py::handle measure_dict) {
  return dual_measure<"alpha+", "alpha-", OnError::Report>(measure_dict, [&](StoredBoth stored) -> py::object {
    std::shared_ptr<const Curve> curve = read_curve(self, value_list);
    std::vector<double> market = ratios_by_date(self, *curve);
    Sides sides = split(market);
    py::object alphas[2];
    if (auto own = own_side_alphas(self, *curve, market, sides)) {
      alphas[0] = py::float_(own->first);
      alphas[1] = py::float_(own->second);
    } else {
      // The curve's value by date, its first point left out; a later point of the same date wins.
      py::dict value_by_date;
      for (size_t k = 0; k < market.size(); ++k) value_by_date[curve->dates[k + 1]] = py::float_(curve->values[k + 1]);
      py::object prices = qv::get<"market_price_dict">(self);
      py::object sort_by_date = qv::lookup("operator", "itemgetter")(0);
      const std::vector<size_t>* chosen[2] = {&sides.up, &sides.down};
      const char* warnings[2] = {"calculateAlpha plus error", "calculateAlpha minus error"};
      for (int side = 0; side < 2; ++side) {
        py::list days;
        for (size_t k : *chosen[side]) days.append(py::make_tuple(curve->dates[k + 1], market[k]));
        days = qv::lookup("builtins", "sorted")(days, py::arg("key") = sort_by_date);
        py::list strategy_curve, market_curve;
        for (py::handle day : days) {
          py::object date = day[py::int_(0)];
          strategy_curve.append(py::make_tuple(date, py::object(value_by_date[date])));
          market_curve.append(py::make_tuple(date, py::object(prices[date])));
        }
        Outcome alpha = outcome(alpha_of(self, strategy_curve, market_curve));
        if (!alpha.ok) {
          warn(self, warnings[side]);
          return failure(py::none());
        }
        alphas[side] = alpha.value;
      }
    }
    return stored(alphas[0], alphas[1]);
  });
}

py::object calculate_treynor_ratio(py::handle self, py::handle value_list, py::handle measure_dict) {
  return measure<"treynor_ratio", OnError::None>(measure_dict, [&](Stored stored) -> py::object {
    Outcome annual = outcome(call_with_dict(self, qv::name<"calculateAnnualizedReturns">(), value_list, measure_dict));
    if (!annual.ok) return warned_failure(self, "calculateAnnualizedReturns error");
    Outcome beta = outcome(call_with_dict(self, qv::name<"calculateBeta">(), value_list, measure_dict));
    if (!beta.ok) return failure(beta.value);
    const double rf = to_double(qv::get<"risk_free_rate">(self));
    return stored((to_double(annual.value) - rf) * 1.0 / to_double(beta.value));
  });
}

}  // namespace

void add_regression(qv::ClassBuilder& cls) {
  def_measure(cls, "calculateBeta", &calculate_beta);
  def_measure(cls, "calculateDualBeta", &calculate_dual_beta);
  cls.def("calculateAlpha", &calculate_alpha, py::arg("self"), py::arg("value_list"),
          py::arg("market_value_list") = py::none(), py::arg("measure_dict") = py::none());
  def_measure(cls, "calculateDualAlpha", &calculate_dual_alpha);
  def_measure(cls, "calculateTreynorRatio", &calculate_treynor_ratio);
  cls.def("_PerfGauge__calculateBetaMeta", &calculate_beta_meta, py::arg("self"), py::arg("market_ratio_list"),
          py::arg("portfoilo_ratio_list"));
}

}  // namespace perf_gauge
