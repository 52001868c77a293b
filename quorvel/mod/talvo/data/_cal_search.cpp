// quorvel.mod.talvo.data._cal_search: bisection over ascending time keys,
// either a 1-D array of keys or a 2-D table keyed by its column 0.
//
// Every search reads only the cells it compares (about log2(n) of them) and
// compares them exactly (cal_keys.hpp), so a 1-D array and the same keys as
// column 0 of a table give the same positions.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "bcolz_rows.hpp"
#include "cal_keys.hpp"
#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;
using cal::Key;
using cal::KeyColumn;

namespace {

Py_ssize_t as_index(const py::object& value) {
  const Py_ssize_t i = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
  if (i == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  return i;
}

struct Range {
  Py_ssize_t lo, hi;
};

// `lo` and `hi` as indices; a missing hi (-1) stands for the row count.
// A given hi is taken as it is: a row past the end fails when it is read.
Range checked_range(const py::object& lo, const py::object& hi) {
  const Py_ssize_t low = as_index(lo);
  if (low < 0) throw py::value_error("lo must be non-negative");
  return {low, hi.is_none() ? -1 : as_index(hi)};
}

// `a < b` for a caller's value and a cell. A value the host compares runs
// the caller's code, which may resize the array in place: the buffer is then
// taken again before the next cell is read.
bool less(KeyColumn& keys, const Key& a, const Key& b) {
  const bool result = a < b;
  if (a.is_object() || b.is_object()) keys.reread();
  return result;
}

// Just after the last key not greater than x.
Py_ssize_t right_of(KeyColumn& keys, const Key& x, Range r) {
  while (r.lo < r.hi) {
    const Py_ssize_t mid = r.lo + (r.hi - r.lo) / 2;
    if (less(keys, x, keys.at(mid))) r.hi = mid;
    else r.lo = mid + 1;
  }
  return r.lo;
}

// The first key not less than x.
Py_ssize_t left_of(KeyColumn& keys, const Key& x, Range r) {
  while (r.lo < r.hi) {
    const Py_ssize_t mid = r.lo + (r.hi - r.lo) / 2;
    if (less(keys, keys.at(mid), x)) r.lo = mid + 1;
    else r.hi = mid;
  }
  return r.lo;
}

// The caller's values are converted (which may run its code) before the
// array's buffer is taken, so nothing runs between taking and reading it but
// the comparisons, after which `less` takes it again.
template <auto Search>
py::object bisect(const py::object& a, const py::object& x, const py::object& lo, const py::object& hi) {
  const Key key = cal::key_of(x);
  Range range = checked_range(lo, hi);
  KeyColumn keys(a, true);
  if (hi.is_none()) range.hi = keys.size();
  return py::int_(Search(keys, key, range));
}

py::object bisect_right(py::object a, py::object x, py::object lo, py::object hi) {
  return bisect<right_of>(a, x, lo, hi);
}

py::object bisect_left(py::object a, py::object x, py::object lo, py::object hi) {
  return bisect<left_of>(a, x, lo, hi);
}

// `dividers.ndim == 1`: a 1-D container is searched by its items, any other
// by its cells [row, 0]. A container without `ndim` fails with the host's
// AttributeError.
bool one_dimensional(const py::object& dividers) {
  py::object ndim = dividers.attr(qv::name<"ndim">());
  return ndim.equal(py::int_(1));
}

// Tables opened read-only from disk that were searched lately, with what was
// learnt of them (the first key of each chunk, the last chunk read). Such a
// table cannot change while it is held, so the object itself is its
// identity; a table opened again (extended, replaced) is another object.
struct RecentTables {
  struct Held {
    std::shared_ptr<bcolz_rows::Table> rows;
    std::uint64_t used = 0;
  };
  static constexpr size_t kHeld = 8;
  std::unordered_map<PyObject*, Held> held;
  std::uint64_t tick = 0;

  std::shared_ptr<bcolz_rows::Table> rows_of(const py::object& table) {
    auto found = held.find(table.ptr());
    if (found != held.end()) {
      found->second.used = ++tick;
      return found->second.rows;
    }
    std::shared_ptr<bcolz_rows::Table> rows = bcolz_rows::Table::of(table);
    if (!rows) return rows;
    if (held.size() >= kHeld) {
      auto oldest = held.begin();
      for (auto it = held.begin(); it != held.end(); ++it)
        if (it->second.used < oldest->second.used) oldest = it;
      held.erase(oldest);
    }
    held.emplace(table.ptr(), Held{rows, ++tick});
    return rows;
  }
};

RecentTables& recent_tables() {
  static RecentTables* tables = new RecentTables();  // holds Python objects: never destroyed
  return *tables;
}

// The count of a 2-D table opened read-only from disk, found chunk by chunk;
// false when the table or the value is not one read so. A chunk that cannot
// be read, or disagrees with its header or the table's metadata, is a damaged
// table: OSError naming the table and the chunk file, never an answer from
// what could be read of it.
template <typename Count>
bool count_in_table(const py::object& dividers, const py::object& value, Count count, Py_ssize_t& out) {
  bcolz_rows::Exact x;
  if (!bcolz_rows::exact_of(value, x)) return false;
  std::shared_ptr<bcolz_rows::Table> rows = recent_tables().rows_of(dividers);
  if (!rows) return false;
  try {
    out = count(*rows, x);
    return true;
  } catch (const bcolz_rows::ChunkError& e) {
    qv::raise(PyExc_OSError, "cannot read the table at " + py::str(dividers.attr("rootdir")).cast<std::string>() +
                                 ": " + e.what());
  }
}

Py_ssize_t count_not_greater(const py::object& dividers, const py::object& value) {
  const bool two_dimensional = !one_dimensional(dividers);
  Py_ssize_t counted = 0;
  if (two_dimensional &&
      count_in_table(dividers, value, [](bcolz_rows::Table& t, const bcolz_rows::Exact& x) {
        return t.count_not_greater(x);
      }, counted))
    return counted;
  const Key key = cal::key_of(value);
  KeyColumn keys(dividers, two_dimensional);
  return right_of(keys, key, {0, keys.size()});
}

py::object get_divider_fdx(py::object dividers, py::object minute_val) {
  return py::int_(count_not_greater(dividers, minute_val) - 1);
}

py::object next_divider_fdx(py::object dividers, py::object minute_val) {
  return py::int_(count_not_greater(dividers, minute_val));
}

py::object previous_divider_fdx(py::object dividers, py::object minute_val) {
  const bool two_dimensional = !one_dimensional(dividers);
  Py_ssize_t below = 0;
  if (!two_dimensional ||
      !count_in_table(dividers, minute_val, [](bcolz_rows::Table& t, const bcolz_rows::Exact& x) {
        return t.count_less(x);
      }, below)) {
    const Key key = cal::key_of(minute_val);
    KeyColumn keys(dividers, two_dimensional);
    below = left_of(keys, key, {0, keys.size()});
  }
  if (below == 0) throw py::value_error("Cannot go earlier in calendar!");
  return py::int_(below - 1);
}

Py_ssize_t as_int(const py::object& value) { return as_index(value); }

py::object ensure_divider_fdx(py::object dividers, py::object minute_val, py::object offset, py::object match_plus) {
  Py_ssize_t divider_idx = 0;
  bool hit = false;
  try {
    const bool two_dimensional = !one_dimensional(dividers);
    Py_ssize_t rows = -1;
    const bool in_table =
        two_dimensional &&
        count_in_table(dividers, minute_val, [&](bcolz_rows::Table& t, const bcolz_rows::Exact& value) {
          rows = t.rows();
          if (rows == 0) return Py_ssize_t(0);
          const Py_ssize_t idx = t.count_not_greater(value) - 1;
          bcolz_rows::ChunkPtr holder;
          const double target = t.row(std::max<Py_ssize_t>(idx, 0), holder)[0];
          hit = !std::isnan(target) && !bcolz_rows::less(value, target) && !bcolz_rows::cell_less(target, value);
          return idx;
        }, divider_idx);
    if (in_table && rows == 0) return py::int_(0);  // no key to stand on: the first row
    if (!in_table) {
      const Key value = cal::key_of(minute_val);
      KeyColumn keys(dividers, two_dimensional);
      divider_idx = right_of(keys, value, {0, keys.size()}) - 1;
      const Key target = keys.at(std::max<Py_ssize_t>(divider_idx, 0));
      hit = value == target;
    }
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
