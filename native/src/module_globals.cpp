#include "qv/module_globals.hpp"

#include "qv/python.hpp"

namespace qv {

void ModuleGlobals::bind(const py::module_& module) {
  if (module_ != nullptr) return;
  module_ = module.inc_ref().ptr();
  dict_ = py::handle(PyModule_GetDict(module_)).inc_ref().ptr();
}

py::object ModuleGlobals::operator()(const char* name) const { return read(interned(name)); }

py::object ModuleGlobals::read(py::handle name) const {
  if (PyObject* value = PyDict_GetItemWithError(dict_, name.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyErr_Occurred()) throw py::error_already_set();
  // Not in the namespace: the module's own lookup raises its AttributeError
  // (or answers through a module-level __getattr__).
  PyObject* value = PyObject_GetAttr(module_, name.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace qv
