// The value curve read once into doubles.
//
// A batch hands the same curve to some thirty measures, and each would walk its
// points again. A curve whose points are tuples (immutable) holding numbers is
// kept after its first read with a reference to every point: while a list
// holds exactly those point objects, in that order, its dates and values are
// the kept ones, so a later measure compares pointers instead of reading the
// points. Anything else (points that are lists, values of other kinds, a curve
// that could not be read whole) is read afresh at every use.
//
// What is kept belongs to the measure object that read it, and goes when that
// object goes: a caller that drops its gauge and its curve frees both, however
// long the curve was.
#include <pybind11/pybind11.h>

#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>

#include "perf_gauge_parts.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace perf_gauge {

namespace {

struct KeptCurve {
  py::object points;  // a tuple of the point objects, keeping them alive
  std::shared_ptr<const Curve> curve;
};

// A few curves per measure object: the batch's, the benchmark's closes, a caller's own.
constexpr size_t kKept = 8;

struct GaugeCurves {
  py::object watch;  // a weak reference to the measure object, whose callback drops this entry
  std::deque<KeptCurve> curves;
};

// By the measure object's address, which no other object can take while it is alive.
std::unordered_map<PyObject*, GaugeCurves>& kept_by_gauge() {
  static auto* kept = new std::unordered_map<PyObject*, GaugeCurves>();  // never freed: outlives the interpreter
  return *kept;
}

// The curves kept for `gauge`; none when it cannot be watched (its class takes no weak reference), and then
// nothing is kept for it.
std::deque<KeptCurve>* kept(py::handle gauge) {
  auto& all = kept_by_gauge();
  auto found = all.find(gauge.ptr());
  if (found != all.end()) return &found->second.curves;
  if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(gauge.ptr()))) return nullptr;
  PyObject* key = gauge.ptr();
  py::cpp_function forget([key](py::handle) { kept_by_gauge().erase(key); });
  PyObject* watch = PyWeakref_NewRef(gauge.ptr(), forget.ptr());
  if (!watch) {  // by hand: a gauge that takes no weak reference keeps nothing
    // A gauge that refuses the reference is only not watched; memory that ran out is no refusal.
    if (!qv::ordinary_error_pending()) throw py::error_already_set();
    PyErr_Clear();
    return nullptr;
  }
  GaugeCurves& entry = all[key];
  entry.watch = py::reinterpret_steal<py::object>(watch);
  return &entry.curves;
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

py::object item(py::handle sequence, py::ssize_t index) {
  return qv::checked(PySequence_GetItem(sequence.ptr(), index));
}

std::pair<py::object, py::object> first_and_last_dates(py::handle value_list) {
  py::object first = point_date(item(value_list, 0));
  return {std::move(first), point_date(item(value_list, -1))};
}

py::object point_date(py::handle point) {
  PyObject* p = point.ptr();
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2)
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0));
  return qv::unpack(point, 2)[0];
}

std::shared_ptr<const Curve> read_curve(py::handle self, py::handle value_list) {
  // The points as a tuple of their own: reading a point may run the host's code, which may change the list.
  py::object points = qv::checked(PySequence_Tuple(value_list.ptr()));
  const Py_ssize_t size = PyTuple_GET_SIZE(points.ptr());
  PyObject** items = &PyTuple_GET_ITEM(points.ptr(), 0);

  std::deque<KeptCurve>* curves = kept(self);
  if (curves)
    for (auto it = curves->begin(); it != curves->end(); ++it)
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
      if (!qv::is_ordinary(error)) throw;  // an interrupt stops the reading now, not at the point's walk
      curve->error = error;
      break;
    } catch (...) {
      qv::pass_on_unless_ordinary();
      curve->error = qv::current_exception_as_error();
      break;
    }
  }
  for (size_t i = 0; i < curve->dates.size() && curve->dates_increasing; ++i) {
    PyObject* date = curve->dates[i].ptr();
    if (!PyUnicode_CheckExact(date)) curve->dates_increasing = false;
    else if (i > 0) {
      curve->dates_increasing = text_order(curve->dates[i - 1].ptr(), date) < 0;
    }
  }
  // Reading ran no code of the host's for a keepable curve, so the measure object is still the one looked up.
  if (keepable && !curve->error && curves) {
    if (curves->size() == kKept) curves->pop_back();
    curves->push_front({std::move(points), curve});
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
    returns.push_back(day_return(curve.values[i - 1], curve.values[i]));
  }
  return returns;
}

namespace {

// A dict's version tag changes with every change to it. The tag is deprecated
// by the host, but the numbers kept by it pay: bench/bench_perf_gauge.py (2,500
// points, 38 measures) took 2.30-2.45 ms a fresh batch and 1.36-1.38 ms a batch
// again with them, 2.98-3.08 ms and 2.29-2.33 ms looking every date up each time
// (three alternating runs each). Where the host offers no tag, and for
// dictionaries other than a plain dict, nothing is kept: each use looks the
// dates up, with the same figures.
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::optional<uint64_t> version_of(PyObject* dictionary) {
  if (!PyDict_CheckExact(dictionary)) return std::nullopt;
  return reinterpret_cast<PyDictObject*>(dictionary)->ma_version_tag;
}
#pragma GCC diagnostic pop
#else
std::optional<uint64_t> version_of(PyObject*) { return std::nullopt; }
#endif

std::vector<double> look_up(const Curve& curve, py::handle dictionary) {
  const bool exact = PyDict_CheckExact(dictionary.ptr());
  std::vector<double> result;
  if (curve.points < 2) return result;
  result.reserve(curve.points - 1);
  for (size_t i = 1; i < curve.points; ++i) {
    curve.check(i + 1);
    PyObject* date = curve.dates[i].ptr();
    if (exact) {
      PyObject* number = PyDict_GetItemWithError(dictionary.ptr(), date);
      if (!number) {
        // by hand: null alone is a missing date: the KeyError a subscript raises
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, date);
        throw py::error_already_set();
      }
      result.push_back(to_double(number));
    } else {
      result.push_back(to_double(dictionary[py::handle(date)]));
    }
  }
  return result;
}

}  // namespace

std::vector<double> numbers_by_date(const Curve& curve, py::handle dictionary) {
  const std::optional<uint64_t> version = version_of(dictionary.ptr());
  for (const Curve::ByDate& kept : curve.by_date)
    if (kept.valid && version && kept.dictionary.ptr() == dictionary.ptr() && kept.version == *version)
      return kept.values;
  std::vector<double> values = look_up(curve, dictionary);
  // Reading the numbers ran no code of the host's when they were all floats: the version still holds.
  const std::optional<uint64_t> after = version_of(dictionary.ptr());
  if (curve.by_date.size() >= 4) curve.by_date.erase(curve.by_date.begin());
  const bool valid = version && after && *after == *version;
  curve.by_date.push_back({py::reinterpret_borrow<py::object>(dictionary), valid ? *version : 0, valid,
                           std::move(values)});
  return curve.by_date.back().values;  // a copy: a later lookup may drop or move the kept entry
}

std::vector<double> ratios_by_date(py::handle self, const Curve& curve) {
  return numbers_by_date(curve, qv::get<"market_ratio_dict">(self));
}

std::vector<double> excess_returns(py::handle self, const Curve& curve, std::vector<double> returns) {
  const std::vector<double> ratios = ratios_by_date(self, curve);
  if (ratios.size() != returns.size())
    qv::raise(PyExc_ValueError, "daily returns and benchmark ratios of different lengths: " +
                                    std::to_string(returns.size()) + " and " + std::to_string(ratios.size()));
  for (size_t k = 0; k < returns.size(); ++k) returns[k] -= ratios[k];
  return returns;
}

namespace {
PyTypeObject* own_class = nullptr;
}

void note_own_class(py::handle cls) { own_class = reinterpret_cast<PyTypeObject*>(cls.inc_ref().ptr()); }

bool is_own(py::handle self, py::handle name) {
  PyObject* found = qv::type_lookup(Py_TYPE(self.ptr()), name);
  if (!found || found != qv::type_lookup(own_class, name)) return false;
  py::object dictionary = qv::checked(PyObject_GenericGetDict(self.ptr(), nullptr));
  return !holds(dictionary, name);
}

}  // namespace perf_gauge
