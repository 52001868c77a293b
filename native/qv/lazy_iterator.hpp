// An iterator whose steps run C++ code, for methods that must behave as
// Python generators: nothing runs until the first `next()`, each `next()` runs
// one step, and once a step has raised or reported the end the iterator stays
// exhausted. A `next()` while a step is running (from inside the step, or
// from another thread while the step waits on the host) raises
// ValueError("generator already executing"), as a generator does, and the
// running step is left to finish undisturbed.
//
//   return qv::make_lazy_iterator([state]() -> py::object {
//     if (state->done()) return py::object();   // an empty object ends the iteration
//     return state->next_value();
//   });
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace qv {
namespace py = pybind11;

// Returns the next value, or an empty py::object at the end.
using IteratorStep = std::function<py::object()>;

py::object make_lazy_iterator(IteratorStep step);

}  // namespace qv
