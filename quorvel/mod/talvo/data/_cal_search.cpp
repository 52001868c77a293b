// quorvel.mod.talvo.data._cal_search: bisection over ascending time keys,
// either a 1-D array of keys or a 2-D table keyed by its column 0.
//
// Every search reads only the cells it compares (about log2(n) of them) and
// compares them exactly (cal_keys.hpp), so a 1-D array and the same keys as
// column 0 of a table give the same positions.
#include <pybind11/pybind11.h>

#include <algorithm>

#include "cal_keys.hpp"
#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"

namespace py = pybind11;
using cal::Key;
using cal::KeyColumn;

namespace {

Py_ssize_t as_index(const py::object& value) {
  const Py_ssize_t i = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
  return i;
}

struct Range {
  Py_ssize_t lo, hi;
};

Range checked_range(const KeyColumn& keys, const py::object& lo, const py::object& hi) {
  const Py_ssize_t low = as_index(lo);
  if (low < 0) throw py::value_error("lo must be non-negative");
  // A given hi is taken as it is: a row past the end fails when it is read.
  return {low, hi.is_none() ? keys.size() : as_index(hi)};
}

// Just after the last key not greater than x.
Py_ssize_t right_of(const KeyColumn& keys, const Key& x, Range r) {
  while (r.lo < r.hi) {
    const Py_ssize_t mid = r.lo + (r.hi - r.lo) / 2;
    if (x < keys.at(mid)) r.hi = mid;
    else r.lo = mid + 1;
  }
  return r.lo;
}

// The first key not less than x.
Py_ssize_t left_of(const KeyColumn& keys, const Key& x, Range r) {
  while (r.lo < r.hi) {
    const Py_ssize_t mid = r.lo + (r.hi - r.lo) / 2;
    if (keys.at(mid) < x) r.lo = mid + 1;
    else r.hi = mid;
  }
  return r.lo;
}

py::object bisect_right(py::object a, py::object x, py::object lo, py::object hi) {
  KeyColumn keys(a, true);
  return py::int_(right_of(keys, cal::key_of(x), checked_range(keys, lo, hi)));
}

py::object bisect_left(py::object a, py::object x, py::object lo, py::object hi) {
  KeyColumn keys(a, true);
  return py::int_(left_of(keys, cal::key_of(x), checked_range(keys, lo, hi)));
}

// `dividers.ndim == 1`: a 1-D container is searched by its items, any other
// by its cells [row, 0]. A container without `ndim` fails with the host's
// AttributeError.
bool one_dimensional(const py::object& dividers) {
  py::object ndim = dividers.attr(qv::name<"ndim">());
  return ndim.equal(py::int_(1));
}

KeyColumn columns_of(const py::object& dividers) { return KeyColumn(dividers, !one_dimensional(dividers)); }

Py_ssize_t count_not_greater(const py::object& dividers, const py::object& value) {
  KeyColumn keys = columns_of(dividers);
  return right_of(keys, cal::key_of(value), {0, keys.size()});
}

py::object get_divider_fdx(py::object dividers, py::object minute_val) {
  return py::int_(count_not_greater(dividers, minute_val) - 1);
}

py::object next_divider_fdx(py::object dividers, py::object minute_val) {
  return py::int_(count_not_greater(dividers, minute_val));
}

py::object previous_divider_fdx(py::object dividers, py::object minute_val) {
  KeyColumn keys = columns_of(dividers);
  const Py_ssize_t below = left_of(keys, cal::key_of(minute_val), {0, keys.size()});
  if (below == 0) throw py::value_error("Cannot go earlier in calendar!");
  return py::int_(below - 1);
}

Py_ssize_t as_int(const py::object& value) { return as_index(value); }

py::object ensure_divider_fdx(py::object dividers, py::object minute_val, py::object offset, py::object match_plus) {
  Py_ssize_t divider_idx = 0;
  bool hit = false;
  try {
    KeyColumn keys = columns_of(dividers);
    const Key value = cal::key_of(minute_val);
    divider_idx = right_of(keys, value, {0, keys.size()}) - 1;
    const Key target = keys.at(std::max<Py_ssize_t>(divider_idx, 0));
    hit = value == target;
  } catch (py::error_already_set& e) {
    // No key to stand on (an empty container, a row that is not there): the first row.
    if (e.matches(PyExc_IndexError)) return py::int_(0);
    throw;
  }
  if (hit) return py::int_(std::max<Py_ssize_t>(divider_idx + as_int(match_plus), 0));
  const Py_ssize_t off = as_int(offset);
  const Py_ssize_t step = off >= 0 ? off : off + 1;
  return py::int_(std::max<Py_ssize_t>(divider_idx + step, 0));
}

}  // namespace

QV_MODULE(_cal_search, m) {
  // numpy's scalar types are what the keys are compared as; take it now.
  py::module_::import("numpy");
  qv::def_function(m, "bisect_right", &bisect_right, {{"a"}, {"x"}, {"lo", py::int_(0)}, {"hi", py::none()}});
  qv::def_function(m, "bisect_left", &bisect_left, {{"a"}, {"x"}, {"lo", py::int_(0)}, {"hi", py::none()}});
  qv::def_function(m, "get_divider_fdx", &get_divider_fdx, {{"dividers"}, {"minute_val"}});
  qv::def_function(m, "next_divider_fdx", &next_divider_fdx, {{"dividers"}, {"minute_val"}});
  qv::def_function(m, "previous_divider_fdx", &previous_divider_fdx, {{"dividers"}, {"minute_val"}});
  qv::def_function(m, "ensure_divider_fdx", &ensure_divider_fdx,
                   {{"dividers"}, {"minute_val"}, {"offset"}, {"match_plus"}});
}
