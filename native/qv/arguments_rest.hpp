// Arguments of a `def` that ends in `**rest`, bound as the host binds them.
//
// Keywords that name no parameter are collected in `rest`, in the caller's
// order, instead of raising; every other fault of the call fails with the
// host's texts, as `bind_arguments` (qv/parameters.hpp) says.
//
//   py::dict order_params;
//   auto values = qv::bind_arguments("order", {{"self"}, {"symbol"}, {"amount"}, {"price", py::none()}},
//                                    args, kwargs, order_params);
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qv/parameters.hpp"

namespace qv {
namespace py = pybind11;

std::vector<py::object> bind_arguments(const std::string& function, const std::vector<Parameter>& parameters,
                                       const py::args& args, const py::kwargs& kwargs, py::dict& rest);

}  // namespace qv
