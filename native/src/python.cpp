#include "qv/python.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // A module already loaded is taken from sys.modules directly: the import
  // machinery costs a microsecond per call, and lookups run in hot paths.
  // A None entry (an import blocked on purpose) goes through the import
  // machinery, which raises the host's own error for it.
  auto loaded = py::reinterpret_steal<py::object>(PyImport_GetModule(qv::name(module).ptr()));
  if (!loaded && PyErr_Occurred()) throw py::error_already_set();
  if (loaded && !loaded.is_none()) return loaded.attr(qv::name(name));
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

bool equal(py::handle a, py::handle b) {
  auto result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!result) throw py::error_already_set();
  return truth(result);
}

py::handle name(const char* text) {
  // Touched only under the GIL. The strs are never released: the interpreter
  // may be finalising when static destructors run.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  static auto* names = new std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>>();
  auto found = names->find(std::string_view(text));
  if (found != names->end()) return found->second;
  PyObject* interned = PyUnicode_InternFromString(text);
  if (interned == nullptr) throw py::error_already_set();
  names->emplace(text, interned);
  return interned;
}

bool truth(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result != 0;
}

}  // namespace qv
