// Arguments bound the way the host binds a call to a Python `def`.
//
// A public function whose contract is a Python signature (positional or
// keyword, trailing defaults) must also fail as that signature fails: the
// host's TypeError texts name the function and the counts ("f() takes 2
// positional arguments but 3 were given", "f() missing 1 required positional
// argument: 'n'"), which pybind11's own overload error does not.
//
//   qv::def_function(m, "pad_nd2", &pad_nd2, {{"a"}, {"count"}});
//   qv::def_function(m, "nd2_fromiter", &nd2_fromiter, {{"iterator"}, {"dtype"}, {"width", py::none()}});
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {
namespace py = pybind11;

struct Parameter {
  const char* name;
  py::object default_value = py::object();  // unset: the parameter is required
};

// The value of each parameter, in order: positional arguments first, then
// keywords by name, then defaults. Raises the host's TypeError for an unknown
// keyword, a parameter given twice, too many positional arguments or missing
// required ones, checked in the host's order.
std::vector<py::object> bind_arguments(const std::string& function, const std::vector<Parameter>& parameters,
                                       const py::args& args, const py::kwargs& kwargs);

// A module function `name` taking `parameters` as a Python `def` would and
// calling `body` (a function of as many `py::object` values) with them.
template <typename Result, typename... Values>
void def_function(py::module_& m, const char* name, Result (*body)(Values...), std::vector<Parameter> parameters) {
  static_assert((std::is_same_v<Values, py::object> && ...), "parameters are taken as py::object");
  m.def(name, [name = std::string(name), body, parameters = std::move(parameters)](py::args args,
                                                                                   py::kwargs kwargs) -> Result {
    std::vector<py::object> values = bind_arguments(name, parameters, args, kwargs);
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return body(std::move(values[I])...);
    }(std::index_sequence_for<Values...>{});
  });
}

}  // namespace qv
