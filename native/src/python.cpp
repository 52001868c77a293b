#include "qv/python.hpp"

#include <cmath>

namespace qv {

void raise(py::handle exception_type, const std::string& message) {
  PyErr_SetString(exception_type.ptr(), message.c_str());
  throw py::error_already_set();
}

void raise_instance(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

py::object lookup(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

py::object environment() {
  return lookup("tvquant.environment", "Environment").attr("get_instance")();
}

bool is_nan(py::handle value) {
  if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AS_DOUBLE(value.ptr()));
  if (PyLong_Check(value.ptr()) || value.is_none()) return false;
  // numpy floating scalars and other objects with a float value.
  if (!PyObject_HasAttrString(value.ptr(), "__float__")) return false;
  const double as_double = PyFloat_AsDouble(value.ptr());
  if (as_double == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return std::isnan(as_double);
}

py::object nan() { return py::float_(std::nan("")); }

py::object getattr_or(py::handle obj, const char* name, py::handle fallback) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::reinterpret_borrow<py::object>(fallback);
}

bool is_nan_or_inf(py::handle value) {
  const double as_double = PyFloat_AsDouble(value.ptr());
  if (as_double == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return std::isnan(as_double) || std::isinf(as_double);
}

}  // namespace qv
