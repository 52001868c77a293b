// Results, guard, cache dictionary, calls through the object and the numbers
// shared by every member of `PerfGauge`.
#include <pybind11/pybind11.h>

#include <cstring>
#include <utility>

#include "perf_gauge_parts.hpp"
#include "qv/numpy_sum.hpp"
#include "qv/python.hpp"

namespace perf_gauge {

qv::ModuleGlobals globals;

// ---- results --------------------------------------------------------------------------------------

namespace {
// Builds the exact `(flag, value)` pair that every measure answers with. `PyTuple_SET_ITEM` steals
// a reference, so `Py_NewRef` gives the tuple references of its own. `qv::checked` throws if the
// tuple could not be made.
py::object pair(bool flag, py::handle value) {
  py::object tuple = qv::checked(PyTuple_New(2));
  PyTuple_SET_ITEM(tuple.ptr(), 0, Py_NewRef(flag ? Py_True : Py_False));
  PyTuple_SET_ITEM(tuple.ptr(), 1, Py_NewRef(value.ptr()));
  return tuple;
}
}  // namespace

// The success overloads wrap a double in a Python float, so the second member is always a Python
// object.
py::object success(py::handle value) { return pair(true, value); }
py::object success(double value) { return pair(true, py::float_(value)); }
// The failure overloads turn a C string into a Python str, which is usually the text naming the
// step that failed.
py::object failure(py::handle value) { return pair(false, value); }
py::object failure(const char* text) { return pair(false, py::str(text)); }

// Reads a measure's answer back as a flag and a value. An exact 2-tuple is read in place; anything
// else, such as a tuple subclass or a list, goes through `qv::unpack`, which expects exactly two
// members. The flag is judged by truth, so `(1, x)` counts as success.
Outcome outcome(py::handle result) {
  if (PyTuple_CheckExact(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 2) {
    py::handle flag = PyTuple_GET_ITEM(result.ptr(), 0);
    return {qv::is_true(flag), py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(result.ptr(), 1))};
  }
  std::vector<py::object> members = qv::unpack(result, 2);
  return {qv::is_true(members[0]), std::move(members[1])};
}

py::object error_report(py::error_already_set& error) {
  // The frames from where the error was caught down to where it was raised (a price function of the
  // caller's, say), with any error it was raised from.
  py::object value = error.value();
  // When the caught error carries frames, they are attached to the exception if it has none yet,
  // so `format_exception` prints where it was raised.
  py::handle trace = error.trace();
  if (trace && !trace.is_none()) {
    // `PyException_GetTraceback` returns a new reference; only whether one exists matters, so it
    // is released at once.
    PyObject* own = PyException_GetTraceback(value.ptr());
    if (own) Py_DECREF(own);
    else PyException_SetTraceback(value.ptr(), trace.ptr());
  }
  py::str empty("");
  py::object report = empty.attr("join")(qv::global<"traceback", "format_exception">()(value));
  if (trace && !trace.is_none()) return report;
  // Raised by C++, the error has no frames of its own: the stack of the Python code that called in shows
  // where it happened.
  py::object stack = empty.attr("join")(qv::global<"traceback", "format_stack">()());
  return py::str("Traceback (most recent call last):\n") + stack + report;
}

// Must be called from inside a catch block: the bare `throw` rethrows the error being handled.
// Python errors are reported as they are; any other exception is first turned into a Python error.
py::object caught_report() {
  try {
    throw;
  } catch (py::error_already_set& error) {
    return error_report(error);
  } catch (...) {
    py::error_already_set error = qv::current_exception_as_error();
    return error_report(error);
  }
}

// `PyUnicode_Compare` answers -1, 0 or 1, so an error can only be told apart from "less" by a
// pending exception.
int text_order(PyObject* a, PyObject* b) {
  const int order = PyUnicode_Compare(a, b);
  if (order == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also "less"
  return order;
}

void raise_zero_division() { qv::raise(PyExc_ZeroDivisionError, "float division by zero"); }

// Raises Python's float `ZeroDivisionError` instead of giving inf or NaN; both `divide(1, 0)` and
// `divide(0, 0)` raise.
double divide(double a, double b) {
  if (b == 0.0) raise_zero_division();
  return a / b;
}

// Follows Python's float power. `0.0 ** -1` raises `ZeroDivisionError`. A negative base with a
// finite fractional exponent, as in `(-8.0, 0.5)`, answers NaN here. A finite pair that overflows,
// as in `10.0 ** 400`, raises `OverflowError`. Infinite inputs pass through `std::pow` unchanged.
double python_pow(double base, double exponent) {
  if (base == 0.0 && exponent < 0.0) qv::raise(PyExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
  if (base < 0.0 && std::isfinite(exponent) && exponent != std::floor(exponent)) return std::nan("");
  const double result = std::pow(base, exponent);
  if (std::isinf(result) && std::isfinite(base) && std::isfinite(exponent))
    qv::raise(PyExc_OverflowError, "(34, 'Numerical result out of range')");
  return result;
}

// `growth ** (kYearDays / days) - 1`. When `days` equals `kYearDays`, a growth of 1.1 gives 0.1. A
// `days` of 0 raises `ZeroDivisionError` before the power is taken.
double annualised(double growth, double days) { return python_pow(growth, divide(kYearDays, days)) - 1; }

// Relative change from first to last: 100 then 110 gives 0.1. A first value of 0 raises.
double total_return(double first, double last) { return divide(last - first, first); }

// One day's return: 50 then 45 gives -0.1. A zero previous value raises.
double day_return(double previous, double value) { return divide((value - previous) * 1.0, previous); }

void warn(py::handle self, const char* text) { warn(self, py::str(text)); }

// Logs the text through the object's logger and also hands the same text back as the failure
// payload.
py::object warned_failure(py::handle self, const char* text) {
  warn(self, text);
  return failure(text);
}

void warn(py::handle self, py::handle text) {
  // The logger is read from `self` at each call, so replacing the attribute takes effect at once.
  py::object logger = qv::get<"logger">(self);
  qv::call_method<"warn">(logger, text);
}

// ---- the measure dictionary -------------------------------------------------------------------------

bool holds(py::handle measure_dict, py::handle key) {
  // A `None` cache means no caching: nothing is held and nothing is stored.
  if (measure_dict.is_none()) return false;
  // A plain dict is asked directly; any other container answers through `in`. `checked_status`
  // throws when the check itself fails.
  const int found = PyDict_CheckExact(measure_dict.ptr()) ? PyDict_Contains(measure_dict.ptr(), key.ptr())
                                                          : PySequence_Contains(measure_dict.ptr(), key.ptr());
  return qv::checked_status(found) == 1;
}

// A miss answers a null object, which stays distinct from a stored `None` value.
py::object cached(py::handle measure_dict, py::handle key) {
  if (measure_dict.is_none()) return py::object();
  if (PyDict_CheckExact(measure_dict.ptr())) {
    PyObject* value = PyDict_GetItemWithError(measure_dict.ptr(), key.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    return py::object();
  }
  // A container that is not a plain dict costs two lookups: one membership test, then one
  // subscript.
  if (!holds(measure_dict, key)) return py::object();
  return measure_dict[key];
}

void store(py::handle measure_dict, py::handle key, py::handle value) {
  if (measure_dict.is_none()) return;
  qv::checked_status(PyObject_SetItem(measure_dict.ptr(), key.ptr(), value.ptr()));
}

// The cache receives the bare value; the caller receives it wrapped as a success pair.
py::object done(py::handle measure_dict, py::handle key, py::handle value) {
  store(measure_dict, key, value);
  return success(value);
}

py::object done(py::handle measure_dict, py::handle key, double value) {
  return done(measure_dict, key, py::float_(value));
}

// ---- calls through the object -------------------------------------------------------------------------

py::object call(py::handle self, py::handle name, py::handle a) { return qv::call_method_named(self, name, a); }

// The method is found through the object, so an override on the instance's class is the one that
// runs.
py::object call(py::handle self, py::handle name, py::handle a, py::handle b) {
  return qv::call_method_named(self, name, a, b);
}

py::object call(py::handle self, py::handle name, py::handle a, py::handle b, py::handle c) {
  return qv::call_method_named(self, name, a, b, c);
}

py::object call_with_dict(py::handle self, py::handle name, py::handle value_list, py::handle measure_dict) {
  // The cache is passed by keyword, so the inner measure reads and fills the same dictionary as
  // its caller.
  return qv::call_method_named(self, name, value_list, qv::kw<"measure_dict">(measure_dict));
}

// ---- numbers ------------------------------------------------------------------------------------------

double to_double(py::handle value) {
  // Floats and float subclasses are read directly. Other values go through the host's float
  // conversion: an int 3 gives 3.0, and a str raises `TypeError`.
  if (PyFloat_Check(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
  double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1.0 is also a value
  return number;
}

double numpy_sum(const double* values, size_t count) { return qv::numpy_sum(values, count); }

double numpy_mean(const std::vector<double>& values) {
  // An empty vector divides by zero in plain double arithmetic, so no Python exception is raised.
  return numpy_sum(values.data(), values.size()) / static_cast<double>(values.size());
}

// Population standard deviation, dividing by n. For {1, 3} the mean is 2, the squares are {1, 1},
// and the answer is sqrt(2/2) = 1.
double numpy_std(const std::vector<double>& values) {
  const double mean = numpy_mean(values);
  std::vector<double> squares(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const double d = values[i] - mean;
    squares[i] = d * d;
  }
  return std::sqrt(numpy_sum(squares.data(), squares.size()) / static_cast<double>(values.size()));
}

py::list to_list(const std::vector<double>& values) {
  py::list result = qv::checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    py::object number = qv::checked(PyFloat_FromDouble(values[i]));
    // `release()` hands the float's reference to the list, because `PyList_SET_ITEM` steals it.
    PyList_SET_ITEM(result.ptr(), static_cast<Py_ssize_t>(i), number.release().ptr());
  }
  return result;
}

std::vector<double> read_doubles(py::handle values) {
  // Any iterable is accepted. A list or tuple is read through its item array; anything else is
  // copied first. A value that cannot be iterated raises `TypeError` with the given text.
  py::object fast = qv::checked(PySequence_Fast(values.ptr(), "not a sequence"));
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
  std::vector<double> result(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) result[static_cast<size_t>(i)] = to_double(items[i]);
  return result;
}

}  // namespace perf_gauge
