// quorvel.mod.stock.utils.event_hooks: a registry of named functions kept as
// static attributes of the class they are registered on.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kModule = "quorvel.mod.stock.utils.event_hooks";

// `register(name=None)`: a decorator that stores the function on `cls` under
// `name` (or the function's own name when `name` is false) and returns the
// function unchanged.
py::object register_hook(py::object cls, py::object name) {
  py::cpp_function store(
      [cls, name](py::object func) {
        py::object attribute = py::bool_(name) ? name : py::object(qv::get<"__name__">(func));
        py::setattr(cls, attribute, qv::lookup("builtins", "staticmethod")(func));
        return func;
      },
      py::arg("func"));
  return qv::make_function(store, {"_wrapper", "EventHooks.register.<locals>._wrapper", kModule});
}

}  // namespace

QV_MODULE(event_hooks, m) {
  qv::ClassBuilder(m, "EventHooks", py::module_::import("builtins").attr(qv::name<"object">()))
      .def_classmethod("register", &register_hook, py::arg("cls"), py::arg("name") = py::none())
      .finish();
}
