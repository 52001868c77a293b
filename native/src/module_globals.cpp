/*
 * Reads globals from one module's namespace; only the first bind takes effect, and later binds are
 * ignored.
 */
#include "qv/module_globals.hpp"

#include "qv/python.hpp"

namespace qv {

void ModuleGlobals::bind(const py::module_& module) {
  if (namespace_.module != nullptr) return;
  namespace_ = module_namespace(module);
}

py::object ModuleGlobals::operator()(const char* name) const { return read_global(namespace_, interned(name)); }

}  // namespace qv
