// Module functions taking their arguments as a Python `def` does.
//
// `def_function` makes a fast function (native/qv/fast_function.hpp): it binds
// the arguments with the host's error texts (native/qv/parameters.hpp) and
// shows its parameters to `inspect.signature` and `help()`.
//
//   qv::def_function(m, "pad_nd2", &pad_nd2, {{"a"}, {"count"}});
//   qv::def_function(m, "nd2_fromiter", &nd2_fromiter, {{"iterator"}, {"dtype"}, {"width", py::none()}});
#pragma once
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>
#include <vector>

#include "qv/fast_function.hpp"
#include "qv/parameters.hpp"

namespace qv {
namespace py = pybind11;

// A module function `name` taking `parameters` as a Python `def` would and
// calling `body` (a function of as many `py::object` values) with them.
template <typename Result, typename... Values>
void def_function(py::module_& m, const char* name, Result (*body)(Values...), std::vector<Parameter> parameters) {
  static_assert((std::is_same_v<Values, py::object> && ...), "parameters are taken as py::object");
  m.attr(name) = make_fast_function(body, {name, name, m.attr("__name__"), py::none()}, std::move(parameters));
}

}  // namespace qv
