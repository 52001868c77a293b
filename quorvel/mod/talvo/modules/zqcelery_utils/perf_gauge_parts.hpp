// Shared pieces of the performance measures (`PerfGauge`): the measure result
// pairs, the guard every public operation runs in, the cache dictionary, calls
// between measures through the object, and the value curve read into doubles.
//
// Measures reach each other, the series helpers and the overridable sources
// through the object (`self.calculateBeta(...)`), so a subclass's override is
// the one used. Numbers are plain doubles; sums that stand for numpy reductions
// run in numpy's own order (`numpy_sum`), so results match the host's bits.
#pragma once
#include <pybind11/pybind11.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "qv/class_builder.hpp"
#include "qv/host_internals.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"

namespace perf_gauge {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.talvo.modules.zqcelery_utils.PerfGauge";
inline constexpr double kYearDays = 250.0;

// The module's globals: `system_log`, `getAllTradeDays`, `get_price`, `datetime`.
extern qv::ModuleGlobals globals;

// ---- results --------------------------------------------------------------------------------------

py::object success(py::handle value);
py::object success(double value);
py::object failure(py::handle value);
py::object failure(const char* text);

// `flag, value = result`, with the host's unpacking errors.
struct Outcome {
  bool ok;
  py::object value;
};
Outcome outcome(py::handle result);

// What a caught error becomes: the formatted error report, or None.
enum class OnError { Report, None };

// The formatted error report of the exception being handled by a C++ catch:
// kind, message and call stack, as the host's traceback prints them.
py::object error_report(py::error_already_set& error);

// The formatted error report of whatever a C++ catch is handling: the host's
// error, or a C++ exception (pybind11's or the standard library's) as the
// Python exception it stands for. Call only inside a `catch`.
py::object caught_report();

template <typename Body>
py::object guarded(OnError mode, Body&& body) {
  try {
    return body();
  } catch (...) {
    // The measures answer an ordinary error with a failure result; an
    // interrupt or exhausted memory ends the caller's work.
    qv::pass_on_unless_ordinary();
    return failure(mode == OnError::Report ? caught_report() : py::none());
  }
}

// The order of two texts (both `str`) as PyUnicode_Compare gives it: below,
// at or above 0; its error raised.
int text_order(PyObject* a, PyObject* b);

// Raises the host's ZeroDivisionError("float division by zero").
[[noreturn]] void raise_zero_division();
// `a / b` as Python's float division: a zero divisor raises.
double divide(double a, double b);

// `base ** exponent` of two floats as the host computes it: 0.0 to a negative
// power and an overflow raise; a negative base to a fractional power (a complex
// number in the host) is NaN, which a batch reports as None all the same.
double python_pow(double base, double exponent);
// growth ** (250.0 / days) - 1
double annualised(double growth, double days);
// (last - first) / first, a zero first value raising as the host's float division does.
double total_return(double first, double last);
// (value - previous) * 1.0 / previous, a zero previous value raising likewise.
double day_return(double previous, double value);

// `self.logger.warn(text)`, the logger read afresh.
void warn(py::handle self, const char* text);
// A fixed failure that is also logged: warns `text`, then (False, text).
py::object warned_failure(py::handle self, const char* text);
void warn(py::handle self, py::handle text);

// ---- the measure dictionary -------------------------------------------------------------------------

// The stored value when `measure_dict` is not None and holds `key`, else empty.
py::object cached(py::handle measure_dict, py::handle key);
bool holds(py::handle measure_dict, py::handle key);
// Stores when `measure_dict` is not None.
void store(py::handle measure_dict, py::handle key, py::handle value);
// A measure's success: stores `value` under `key` when there is a dictionary; (True, value).
py::object done(py::handle measure_dict, py::handle key, py::handle value);
py::object done(py::handle measure_dict, py::handle key, double value);

// How a measure's body answers with its value: `stored(value)` is `done` under the measure's key.
struct Stored {
  py::handle measure_dict;
  py::handle key;
  py::object operator()(py::handle value) const { return done(measure_dict, key, value); }
  py::object operator()(double value) const { return done(measure_dict, key, value); }
};

// A measure stored under `key`: run in the guard (a caught error is the
// failure pair), the value already in `measure_dict` answers without the body,
// else `body(stored)` answers, with `stored(value)` or a failure pair of its own.
//   return measure<"max_drawdown">(measure_dict, [&](Stored stored) { ...; return stored(largest); });
template <qv::Text key, OnError mode = OnError::Report, typename Body>
py::object measure(py::handle measure_dict, Body&& body) {
  return guarded(mode, [&]() -> py::object {
    if (py::object hit = cached(measure_dict, qv::name<key>())) return success(hit);
    return body(Stored{measure_dict, qv::name<key>()});
  });
}

// ---- calls through the object -------------------------------------------------------------------------

// self.<name>(a)
py::object call(py::handle self, py::handle name, py::handle a);
// self.<name>(a, b)
py::object call(py::handle self, py::handle name, py::handle a, py::handle b);
// self.<name>(a, b, c)
py::object call(py::handle self, py::handle name, py::handle a, py::handle b, py::handle c);
// self.<name>(value_list, measure_dict=measure_dict)
py::object call_with_dict(py::handle self, py::handle name, py::handle value_list, py::handle measure_dict);

// ---- numbers ------------------------------------------------------------------------------------------

// A number as `float(value)` takes it: floats, ints, numpy scalars; a text is a TypeError.
double to_double(py::handle value);
// numpy's `sum` of a double array: pairwise within blocks of 8192, as its reduction runs.
double numpy_sum(const double* values, size_t count);
double numpy_mean(const std::vector<double>& values);
// numpy's `std` with ddof 0.
double numpy_std(const std::vector<double>& values);
// A list of Python floats.
py::list to_list(const std::vector<double>& values);
// A list of Python numbers read into doubles.
std::vector<double> read_doubles(py::handle values);
// The annualising factor 250 ** 0.5.
inline double year_root() { return std::pow(kYearDays, 0.5); }

// ---- the value curve ----------------------------------------------------------------------------------

// A value curve read once: every point unpacked into (date, value), the value a
// double. `read` counts the points read before the first that could not be
// (a point that is not a pair, a value that is not a number); that point's
// error is kept and raised by `check` when a walk reaches it, so each measure
// fails where its walk over the points would.
struct Curve {
  std::vector<py::object> dates;
  std::vector<double> values;
  size_t points = 0;  // points of the list
  bool all_float = true;  // every value read was a float (not an int or a numpy number)
  bool dates_increasing = true;  // every date a text, each after the one before (no date twice)
  std::optional<py::error_already_set> error;

  // Numbers looked up by the curve's dates in a dictionary, kept while the
  // dictionary is unchanged (by_date).
  struct ByDate {
    py::object dictionary;
    uint64_t version;
    bool valid;  // false: the dictionary had no version, or changed while it was read
    std::vector<double> values;
  };
  mutable std::vector<ByDate> by_date;

  size_t read() const { return values.size(); }
  // Raises the kept error unless the first `count` points were read.
  void check(size_t count) const {
    if (count > read()) throw *error;
  }
  void check_all() const { check(points); }
};

// The curve of `value_list`, reused while the list holds the same (immutable)
// points as when it was read, and kept no longer than the measure object
// `self` that read it.
std::shared_ptr<const Curve> read_curve(py::handle self, py::handle value_list);

// `sequence[index]`, a negative index counting from the end.
py::object item(py::handle sequence, py::ssize_t index);
// The dates of a curve's first and last points.
std::pair<py::object, py::object> first_and_last_dates(py::handle value_list);

// One point as (date, value): the host's unpacking, the value as a double.
std::pair<py::object, double> read_point(py::handle point);
// The date (first member) of one point unpacked into two.
py::object point_date(py::handle point);

// Daily relative returns (v - p) * 1.0 / p of the curve's points, a zero
// previous value raising as the host's float division does.
std::vector<double> daily_returns(const Curve& curve);

// The number `dictionary[date]` of every curve date after the first; a missing
// date is the host's KeyError. Kept on the curve while the dictionary (a plain
// dict) is unchanged, so the measures of one batch look the dates up once.
std::vector<double> numbers_by_date(const Curve& curve, py::handle dictionary);

// The current benchmark's ratio of every curve date after the first (`market_ratio_dict`).
std::vector<double> ratios_by_date(py::handle self, const Curve& curve);

// `returns`, one a date after the curve's first, less the current benchmark's
// ratio of the same date. A series of another length than the curve's dates
// (an overridden `getShouyiList`) is a ValueError rather than a misreading.
std::vector<double> excess_returns(py::handle self, const Curve& curve, std::vector<double> returns);

// Whether `self.<name>` is the class's own method: the instance's class finds
// the same object as `PerfGauge` itself and the instance holds no such
// attribute. Members then compute one another's parts directly.
bool is_own(py::handle self, py::handle name);
void note_own_class(py::handle cls);

// ---- the class's members, one group per source file ---------------------------------------------------

using MeasureBody = py::object (*)(py::handle self, py::handle value_list, py::handle measure_dict);
// A measure method `name(self, value_list, measure_dict=None)`.
inline void def_measure(qv::ClassBuilder& cls, const char* name, MeasureBody body) {
  cls.def(name, body, py::arg("self"), py::arg("value_list"), py::arg("measure_dict") = py::none());
}

void add_loading(qv::ClassBuilder& cls);
void add_series(qv::ClassBuilder& cls);
void add_texts(qv::ClassBuilder& cls);
void add_simulation(qv::ClassBuilder& cls);
void add_win_loss(qv::ClassBuilder& cls);
void add_returns(qv::ClassBuilder& cls);
void add_risk(qv::ClassBuilder& cls);
void add_regression(qv::ClassBuilder& cls);
void add_composites(qv::ClassBuilder& cls);

}  // namespace perf_gauge
