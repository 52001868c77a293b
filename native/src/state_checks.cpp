/*
 * Sorts Python values read from a state mapping into kinds and raises when a value is not of its
 * expected kind. Private predicates each test one shape of value. `is_of_kind` picks the right
 * predicate for each `Kind`. `check_kind` turns a failed test into a ValueError when a number is
 * merely not finite, and into a TypeError otherwise; the message names the key and the kind, using
 * the text from `kind_name`. `read_checked` and `read_checked_if_present` subscript the state by
 * key and run that check on what they read.
 */
#include "qv/state_checks.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "qv/python.hpp"

namespace qv {
namespace {

bool is_number(py::handle value) {
  PyObject* raw = value.ptr();
  // Python's bool is a subclass of int, so without this test True and False would count as
  // numbers.
  if (PyBool_Check(raw)) return false;
  if (PyLong_Check(raw) || PyFloat_Check(raw)) return true;
  // Decimal is tested on its own because it is not registered as a `numbers.Real`.
  return py::isinstance(value, lookup("numbers", "Real")) || py::isinstance(value, lookup("decimal", "Decimal"));
}

bool is_finite_number(py::handle value) {
  if (!is_number(value)) return false;
  // An int is finite at any size, so it skips the float conversion, which could fail for a large
  // one; bools were already turned away by `is_number`.
  if (PyLong_Check(value.ptr())) return true;
  // Too large for a float, or a signalling NaN: not finite.
  const std::optional<double> number = float_value(value);
  return number && std::isfinite(*number);
}

bool is_text(py::handle value) { return PyUnicode_Check(value.ptr()) != 0; }

bool is_id(py::handle value) {
  // A bool is turned away here too, so True is never taken as an id.
  return (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) || is_text(value);
}

// `datetime.datetime` subclasses `date`, so date-times pass as well.
bool is_time(py::handle value) { return value.is_none() || py::isinstance(value, lookup("datetime", "date")); }

bool is_flag(py::handle value) {
  // numpy's `bool_` does not subclass Python's bool, so it needs its own test.
  return PyBool_Check(value.ptr()) || py::isinstance(value, lookup("numpy", "bool_"));
}

// A tuple or list of exactly `size` entries.
bool is_entry_of(py::handle value, Py_ssize_t size) {
  return (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) &&
         checked_status(PySequence_Size(value.ptr())) == size;
}

bool is_lot(py::handle value) {
  if (!is_entry_of(value, 2)) return false;
  py::sequence pair = py::reinterpret_borrow<py::sequence>(value);
  return is_number(pair[0]) && is_number(pair[1]);
}

bool is_history_entry(py::handle value) {
  if (!is_entry_of(value, 4)) return false;
  py::sequence entry = py::reinterpret_borrow<py::sequence>(value);
  return is_number(entry[0]) && is_number(entry[1]) && is_time(entry[2]) && is_number(entry[3]);
}

template <typename EntryCheck>
bool is_list_of(py::handle value, EntryCheck check) {
  // Only a list is accepted, not a tuple, and an empty list passes.
  if (!PyList_Check(value.ptr())) return false;
  for (py::handle entry : value)
    if (!check(entry)) return false;
  return true;
}

bool is_id_collection(py::handle value) {
  PyObject* raw = value.ptr();
  // `PyAnySet_Check` accepts both set and frozenset; an empty collection passes.
  if (!PyList_Check(raw) && !PyTuple_Check(raw) && !PyAnySet_Check(raw)) return false;
  for (py::handle id : value)
    if (!is_id(id)) return false;
  return true;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Number: return "a number";
    case Kind::FiniteNumber: return "a finite number";
    case Kind::Text: return "a text";
    case Kind::OptionalText: return "a text or None";
    case Kind::Id: return "an id (an int or a text)";
    case Kind::IdCollection: return "a list of ids";
    case Kind::Time: return "a date, a date-time or None";
    case Kind::Flag: return "True or False";
    case Kind::Mapping: return "a dict";
    case Kind::LotList: return "a list of (price, quantity) pairs of numbers";
    case Kind::TradeHistory: return "a list of (price, quantity, time, cost) entries";
  }
  return "";
}

}  // namespace

bool is_of_kind(py::handle value, Kind kind) {
  switch (kind) {
    case Kind::Number: return is_number(value);
    case Kind::FiniteNumber: return is_finite_number(value);
    case Kind::Text: return is_text(value);
    case Kind::OptionalText: return value.is_none() || is_text(value);
    case Kind::Id: return is_id(value);
    case Kind::IdCollection: return is_id_collection(value);
    case Kind::Time: return is_time(value);
    case Kind::Flag: return is_flag(value);
    case Kind::Mapping: return PyDict_Check(value.ptr()) != 0;
    case Kind::LotList: return is_list_of(value, is_lot);
    case Kind::TradeHistory: return is_list_of(value, is_history_entry);
  }
  return false;
}

void check_kind(py::handle value, std::string_view key, Kind kind) {
  if (is_of_kind(value, kind)) return;
  // For example, float('inf') under FiniteNumber is a number, so it raises ValueError showing its
  // repr, while the text "5" raises TypeError naming `str`.
  if (kind == Kind::FiniteNumber && is_number(value))
    raise(PyExc_ValueError, "state key '" + std::string(key) + "' holds " + py::repr(value).cast<std::string>() +
                                ", not a finite number");
  raise(PyExc_TypeError, "state key '" + std::string(key) + "' holds " + Py_TYPE(value.ptr())->tp_name + ", not " +
                             kind_name(kind));
}

py::object read_checked(py::handle state, const char* key, Kind kind) {
  py::object value = state[py::str(key)];
  check_kind(value, key, kind);
  return value;
}

std::optional<py::object> read_checked_if_present(py::handle state, const char* key, Kind kind) {
  py::str name(key);
  // `PySequence_Contains` runs Python's `in`, so for a dict it tests the keys; a key that is
  // present is then read and checked.
  const int present = checked_status(PySequence_Contains(state.ptr(), name.ptr()));
  if (present == 0) return std::nullopt;
  return read_checked(state, key, kind);
}

}  // namespace qv
