// Probes of the helpers that guard saved states and generator-like iterators.
#include <pybind11/pybind11.h>

#include "qv/lazy_iterator.hpp"

namespace py = pybind11;

void add_state_probes(py::module_& m) {
  // A lazy iterator whose step calls `step()`; None from it ends the iteration.
  m.def("lazy_iterator", [](py::object step) {
    return qv::make_lazy_iterator([step]() -> py::object {
      py::object value = step();
      return value.is_none() ? py::object() : value;
    });
  }, py::arg("step"));
}
