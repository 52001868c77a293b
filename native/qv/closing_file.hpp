// `with file:` for a file object opened through the host: the file is closed
// whether the work on it returns or raises.
//
//   py::object text = qv::closing_file(qv::lookup("builtins", "open")(path, "r"),
//                                      [](py::handle file) { return qv::call_method<"read">(file); });
#pragma once
#include <pybind11/pybind11.h>

#include "qv/names.hpp"

namespace qv {
namespace py = pybind11;

template <typename Use>
py::object closing_file(py::object file, Use&& use) {
  py::object result;
  try {
    result = use(py::handle(file));
  } catch (...) {
    call_method<"close">(file);
    throw;
  }
  call_method<"close">(file);
  return result;
}

}  // namespace qv
