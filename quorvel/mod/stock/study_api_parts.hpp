// What the parts of quorvel.mod.stock.study_api share: the module's globals,
// read when a function runs, the pandas types, the clock and the argument error.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qv/arguments.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace study_api {
namespace py = pybind11;

inline constexpr const char* kModule = "quorvel.mod.stock.study_api";

// The module's namespace: data_proxy, get_price, get_trade_days, Environment,
// the decorated public functions and the helpers are read from it at each call,
// so a test that replaces one is seen by the next call.
extern qv::ModuleGlobals globals;

// pandas pieces, taken once at import.
struct Pandas {
  py::object Timestamp, DataFrame, Index, DatetimeIndex, concat, to_datetime, Timedelta;
};
const Pandas& pandas();

// `pd.Timestamp(value)`.
inline py::object timestamp(py::handle value) { return pandas().Timestamp(value); }

// The current local time as a pandas time stamp, through the module's `_now`
// (one hook, so a test can freeze the clock for every function at once).
py::object now();

// `Environment._env`: the running engine environment or None.
py::object run_environment();

// The reference date of a function whose `date` was left out: the trading day
// before the run's trading date, or before now without a run, at midnight.
// A date the caller gave comes back unchanged.
py::object study_date(py::object date);

// Raise the engine's TVInvalidArgument with exactly `message`.
[[noreturn]] void invalid(py::handle message);

// A module function with a Python signature: parameters bound as `def` binds
// them, the given help text and `__defaults__`, and an `inspect` signature so
// decorators that read parameter names find them.
py::object python_function(const char* name, std::vector<qv::Parameter> parameters, py::object doc,
                           std::function<py::object(std::vector<py::object>&)> body);

// The help text of a function as a docstring indented by four blanks carries it.
py::object help_text(const std::vector<const char*>& lines);

// Define each group of functions, in the module's order.
void add_bar_functions(py::module_& m);
void add_candle_functions(py::module_& m);
void add_window_functions(py::module_& m);
void add_reference_functions(py::module_& m);

// Nanoseconds of a datetime-like index (converted to nanosecond resolution).
std::vector<int64_t> index_nanoseconds(py::handle index);

// A float64 copy of a column's values (integers become floats).
std::vector<double> column_doubles(py::handle column);

// A 1-D numpy array from a vector.
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
  py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// `frame[key] = value` for a frame this code made or was handed: the frame is
// held by a second reference meanwhile, since pandas takes an assignment to an
// object held only by its caller for a chained assignment and warns.
void set_column(py::handle frame, py::handle key, py::handle value);

// A DatetimeIndex of nanosecond values.
py::object datetime_index(const std::vector<int64_t>& nanoseconds, py::handle name = py::none());

}  // namespace study_api
