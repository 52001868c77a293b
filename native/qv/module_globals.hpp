// The globals of a module, read when a method runs.
//
// A Python module that does `from tvquant.events import EVENT` binds the name in
// its dictionary, and its functions look it up there on every call, so a test
// that replaces the module attribute is seen. A module body binds such names
// (`qv::import_from`), hands the module to `bind`, and its methods read them
// back from the module's namespace dictionary, held once:
//
//   qv::ModuleGlobals globals;                 // one per module, at namespace scope
//   QV_MODULE(name, m) { ...; globals.bind(m); }
//   void method(py::object self) { globals.get<"EVENT">().attr(...); }
#pragma once
#include <pybind11/pybind11.h>

#include "qv/names.hpp"

namespace qv {
namespace py = pybind11;

class ModuleGlobals {
 public:
  // Keeps the module and its dictionary for the life of the process (never
  // released, so nothing is freed after the interpreter has gone).
  void bind(const py::module_& module);

  // The module global `text`, read now.
  template <Text text>
  py::object get() const {
    return read_global(namespace_, name<text>());
  }

  // The module global `name`, read now (a name given at run time).
  py::object operator()(const char* name) const;

 private:
  ModuleNamespace namespace_;
};

}  // namespace qv
