// The value curve read once into doubles.
//
// A batch hands the same curve to some thirty measures, and each would walk its
// points again. A curve whose points are tuples (immutable) holding numbers is
// kept after its first read with a reference to every point: while a list
// holds exactly those point objects, in that order, its dates and values are
// the kept ones, so a later measure compares pointers instead of reading the
// points. Anything else (points that are lists, values of other kinds, a curve
// that could not be read whole) is read afresh at every use.
#include <pybind11/pybind11.h>

#include <cstring>
#include <deque>

#include "perf_gauge_parts.hpp"
#include "qv/python.hpp"

namespace perf_gauge {

namespace {

struct KeptCurve {
  py::object points;  // a tuple of the point objects, keeping them alive
  std::shared_ptr<const Curve> curve;
};

// A few curves: the batch's, the benchmark's closes, a caller's own.
constexpr size_t kKept = 4;

std::deque<KeptCurve>& kept() {
  static auto* curves = new std::deque<KeptCurve>();  // never freed: outlives the interpreter's teardown
  return *curves;
}

bool keepable_value(PyObject* value) { return PyFloat_CheckExact(value) || PyLong_CheckExact(value); }

bool same_points(PyObject* kept_points, PyObject* const* items, Py_ssize_t size) {
  if (PyTuple_GET_SIZE(kept_points) != size) return false;
  return std::memcmp(&PyTuple_GET_ITEM(kept_points, 0), items, sizeof(PyObject*) * static_cast<size_t>(size)) == 0;
}

}  // namespace

std::pair<py::object, double> read_point(py::handle point) {
  PyObject* p = point.ptr();
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0)), to_double(PyTuple_GET_ITEM(p, 1))};
  if (PyList_CheckExact(p) && PyList_GET_SIZE(p) == 2) {
    py::object date = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 0));
    py::object value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 1));
    return {std::move(date), to_double(value)};
  }
  std::vector<py::object> members = qv::unpack(point, 2);
  return {std::move(members[0]), to_double(members[1])};
}

py::object point_date(py::handle point) {
  PyObject* p = point.ptr();
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0));
  return qv::unpack(point, 2)[0];
}

std::shared_ptr<const Curve> read_curve(py::handle value_list) {
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(value_list.ptr(), "value_list is not a sequence"));
  if (!fast) throw py::error_already_set();
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.ptr());
  PyObject** items = PySequence_Fast_ITEMS(fast.ptr());

  auto& curves = kept();
  for (auto it = curves.begin(); it != curves.end(); ++it)
    if (same_points(it->points.ptr(), items, size)) return it->curve;

  auto curve = std::make_shared<Curve>();
  curve->points = static_cast<size_t>(size);
  curve->dates.reserve(curve->points);
  curve->values.reserve(curve->points);
  bool keepable = true;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = items[i];
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2 && keepable_value(PyTuple_GET_ITEM(item, 1))) {
      PyObject* value = PyTuple_GET_ITEM(item, 1);
      curve->dates.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0)));
      curve->values.push_back(to_double(value));
      if (!PyFloat_CheckExact(value)) curve->all_float = false;
      continue;
    }
    keepable = false;
    try {
      auto [date, value] = read_point(item);
      curve->all_float = false;  // differences of these values are taken by the host's arithmetic
      curve->dates.push_back(std::move(date));
      curve->values.push_back(value);
    } catch (py::error_already_set& error) {
      curve->error = error;
      break;
    } catch (...) {
      curve->error = as_python_error();
      break;
    }
  }
  if (keepable && !curve->error) {
    // The point objects themselves, copied from the list (a tuple curve is kept as it is).
    py::object points = py::reinterpret_steal<py::object>(PySequence_Tuple(fast.ptr()));
    if (!points) throw py::error_already_set();
    if (curves.size() == kKept) curves.pop_back();
    curves.push_front({std::move(points), curve});
  }
  return curve;
}

std::vector<double> daily_returns(const Curve& curve) {
  const size_t n = curve.points;
  std::vector<double> returns;
  if (n < 2) return returns;
  returns.reserve(n - 1);
  for (size_t i = 1; i < n; ++i) {
    curve.check(i + 1);
    const double previous = curve.values[i - 1];
    returns.push_back(divide((curve.values[i] - previous) * 1.0, previous));
  }
  return returns;
}

std::vector<double> ratios_by_date(py::handle self, const Curve& curve) {
  py::object ratios = qv::get<"market_ratio_dict">(self);
  const bool exact = PyDict_CheckExact(ratios.ptr());
  std::vector<double> result;
  if (curve.points < 2) return result;
  result.reserve(curve.points - 1);
  for (size_t i = 1; i < curve.points; ++i) {
    curve.check(i + 1);
    PyObject* date = curve.dates[i].ptr();
    if (exact) {
      PyObject* ratio = PyDict_GetItemWithError(ratios.ptr(), date);
      if (!ratio) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, date);
        throw py::error_already_set();
      }
      result.push_back(to_double(ratio));
    } else {
      result.push_back(to_double(ratios[py::handle(date)]));
    }
  }
  return result;
}

}  // namespace perf_gauge
