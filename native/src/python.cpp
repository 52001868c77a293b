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

bool equals(py::handle a, py::handle b) {
  py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!result) throw py::error_already_set();
  const int truth = PyObject_IsTrue(result.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

py::object lookup(const char* module, const char* name) {
  // A module already imported is taken from sys.modules, as `import` would,
  // without the import machinery's cost; the name is read from it afresh.
  py::object module_name = py::reinterpret_steal<py::object>(PyUnicode_FromString(module));
  if (!module_name) throw py::error_already_set();
  py::object loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(module_name.ptr()));
  if (!loaded && PyErr_Occurred()) throw py::error_already_set();
  // Not imported yet, or blocked by a None entry: the import proper loads it or raises ImportError.
  if (!loaded || loaded.is_none()) return py::module_::import(module).attr(name);
  return loaded.attr(name);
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

py::handle interned(const char* text) {
  // Never released: the text outlives every module that holds it in a static.
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

}  // namespace qv
