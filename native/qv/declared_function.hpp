// A function whose body binds its own arguments (`py::args, py::kwargs`:
// some parameters are passed on, or bound as a Python `def` binds them with
// the host's texts), shown to `inspect` with the parameters it binds.
//
//   cls.attr("vaultra_quota",
//            qv::declared_function(&vaultra_quota, m, "FutureBaseDataRequest.vaultra_quota",
//                                  {{"self"}, {"freq"}, {"params", qv::ShownParameter::Kind::var_keyword}}));
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "qv/fast_function.hpp"

namespace qv {
namespace py = pybind11;

// `qualname` is the function's dotted name in `module` ("Class.method", or
// the name alone for a module function).
template <typename Func>
py::object declared_function(Func&& f, py::handle module, const std::string& qualname, ShownParameters parameters) {
  const std::string name = qualname.substr(qualname.rfind('.') + 1);
  // pybind11 takes a function named `__init__` for a constructor of its own classes.
  py::object body = py::cpp_function(std::forward<Func>(f), py::name(name == "__init__" ? "init" : name.c_str()));
  return forwarding_function(std::move(body), {name, qualname, module.attr("__name__"), py::none()},
                             std::move(parameters));
}

}  // namespace qv
