// Parameters bound the way the host binds a call to a Python `def`.
//
// A public function whose contract is a Python signature (positional or
// keyword, trailing defaults) must also fail as that signature fails: the
// host's TypeError texts name the function and the counts ("f() takes 2
// positional arguments but 3 were given", "f() missing 1 required positional
// argument: 'n'"), which pybind11's own overload error does not.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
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

}  // namespace qv
