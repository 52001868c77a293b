// Fields of a bar or tick record read by name on every access.
//
// A record is usually a plain dictionary, searched here directly; any other
// record (a numpy structured record, a dictionary subclass with `__missing__`)
// is subscripted through the host, and so is a plain dictionary that lacks
// the field, so its KeyError is the host's own.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/bar_record.hpp"

namespace record_item {
namespace py = pybind11;

namespace detail {

// The value of `key` in a plain dictionary `record` (borrowed), or nullptr
// when it is absent or `record` is not a plain dictionary.
inline PyObject* found_in_plain_dict(py::handle record, py::handle key) {
  if (!PyDict_CheckExact(record.ptr())) return nullptr;
  PyObject* value = PyDict_GetItemWithError(record.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  return value;
}

}  // namespace detail

// `record[key]`, with the record's own error when it lacks the field.
inline py::object get(py::handle record, py::handle key) {
  if (PyObject* value = detail::found_in_plain_dict(record, key)) return py::reinterpret_borrow<py::object>(value);
  return qv::checked(PyObject_GetItem(record.ptr(), key.ptr()));
}

// `record[key]`, or an empty object when the record lacks the field
// (`qv::getitem_or_null`).
inline py::object get_or_null(py::handle record, py::handle key) {
  if (PyObject* value = detail::found_in_plain_dict(record, key)) return py::reinterpret_borrow<py::object>(value);
  if (PyDict_CheckExact(record.ptr())) return py::object();
  return qv::getitem_or_null(record, key);
}

}  // namespace record_item
