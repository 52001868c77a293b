// quorvel.mod.talvo.utils.deferred_import: a placeholder that names a module,
// or anything reachable from one, by dotted path and resolves it on first use.
//
// Resolved objects are kept in one dictionary on the class, shared by every
// instance (of subclasses too), so each path is resolved once per process.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

// The shared cache, always the one on DeferredImport itself.
py::dict imported() {
  return qv::lookup("quorvel.mod.talvo.utils.deferred_import", "DeferredImport").attr(qv::name<"IMPORTED_MODULE">());
}

py::object resolve(py::object self) {
  py::object path = qv::get<"module_path">(self);
  py::dict cache = imported();
  if (cache.contains(path)) return cache[path];
  py::list parts = qv::call_method<"split">(path, ".");
  // Only the top-level name is imported; the rest are attribute reads, so a
  // sub-module must already be loaded by its package or by someone else.
  py::object target = qv::lookup("builtins", "__import__")(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) target = target.attr(py::object(parts[i]));
  cache[path] = target;
  return target;
}

py::object forward_attribute(py::object self, py::object func_name) {
  // Without its path (an instance made without __init__, as unpickling does)
  // the path itself is missing: forwarding it would resolve, which reads the
  // path again, without end.
  if (py::str("module_path").equal(func_name)) qv::raise(PyExc_AttributeError, "module_path");
  return resolve(self).attr(func_name);
}

}  // namespace

QV_MODULE(deferred_import, m) {
  qv::ClassBuilder(m, "DeferredImport", py::module_::import("builtins").attr(qv::name<"object">()))
      .attr("IMPORTED_MODULE", py::dict())
      .def("__init__", [](py::object self, py::object module_path) { qv::set<"module_path">(self, module_path); },
           py::arg("self"), py::arg("module_path"))
      .def_property("module", &resolve)
      .def("__getattr__", &forward_attribute, py::arg("self"), py::arg("func_name"))
      .def("__call__",
           [](py::object self, py::args args, py::kwargs kwargs) { return resolve(self)(*args, **kwargs); },
           py::arg("self"))
      .finish();
}
