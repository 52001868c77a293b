#include "qv/module_globals.hpp"

#include "qv/python.hpp"

namespace qv {

void ModuleGlobals::bind(const py::module_& module) {
  if (module_ == nullptr) module_ = module.inc_ref().ptr();
}

py::object ModuleGlobals::operator()(const char* name) const {
  return py::reinterpret_borrow<py::object>(module_).attr(interned(name));
}

}  // namespace qv
