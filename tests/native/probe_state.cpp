// Probes of the helpers that guard saved states and generator-like iterators.
#include <pybind11/pybind11.h>

#include "qv/lazy_iterator.hpp"
#include "qv/record_ids.hpp"
#include "qv/saved_json.hpp"

namespace py = pybind11;

void add_state_probes(py::module_& m) {
  m.def("read_saved_json", [](py::object text) { return qv::read_saved_json(text); }, py::arg("text"));
  // A lazy iterator whose step calls `step()`; None from it ends the iteration.
  m.def("lazy_iterator", [](py::object step) {
    return qv::make_lazy_iterator([step]() -> py::object {
      py::object value = step();
      return value.is_none() ? py::object() : value;
    });
  }, py::arg("step"));
  m.def("forget_restored_ids", &qv::forget_restored_ids);
}
