#include "qv/names.hpp"

namespace qv {

py::handle module_dict(const char* module) {
  // Held for the life of the process: a module's namespace dictionary is the
  // one its functions read their globals from, whoever replaces names in it.
  py::object loaded = py::module_::import(module);
  return py::handle(PyModule_GetDict(loaded.ptr())).inc_ref();
}

py::object module_global(py::handle dict, py::handle name, const char* module) {
  if (PyErr_Occurred()) throw py::error_already_set();
  PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module, name.ptr());
  throw py::error_already_set();
}

}  // namespace qv
