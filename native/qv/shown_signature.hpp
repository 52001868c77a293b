// The parameters a callable of the system shows to the host's `inspect`.
//
// A C++ function has no code object for `inspect.signature` (and so `help()`)
// to read, yet users look there for the names and defaults of a call. Every
// helper that makes a callable knows its parameter list, so it hands that list
// over here and the host sees a signature:
//
// - fast functions (and every method, property getter and module function
//   made through them) answer `__signature__`, built on the first read from
//   the list their binder already holds, so a call pays nothing for it;
// - pybind11 functions of a module get a text signature the host reads from
//   their method table (`__text_signature__`), their `__doc__` unchanged;
// - a pybind11 function elsewhere is handed on through a fast function that
//   shows the parameters its record names (`qv::forwarding_function`,
//   native/qv/fast_function.hpp).
//
// Defaults are shown as the objects themselves, so a default with no literal
// text (a sentinel, a loader class) still shows.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "qv/parameters.hpp"

namespace qv {
namespace py = pybind11;

struct ShownParameter {
  enum class Kind { positional_only, positional_or_keyword, var_positional, keyword_only, var_keyword };
  std::string name;
  Kind kind = Kind::positional_or_keyword;
  py::object default_value = py::object();  // unset: no default
};

using ShownParameters = std::vector<ShownParameter>;

// Parameters bound by position or keyword, as a fast function binds them.
ShownParameters shown_parameters(const std::vector<Parameter>& parameters);

// The parameters a pybind11 function's record names (its `py::arg`s, `*args`
// and `**kwargs`); nullopt for anything else. An overloaded function shows
// `(*args, **kwargs)`.
std::optional<ShownParameters> pybind_parameters(py::handle function);

// `inspect.Signature` of these parameters.
py::object inspect_signature(const ShownParameters& parameters);

// Gives each public pybind11 function defined in `module` a signature the
// host reads: a text signature in its method table when every default has a
// literal text, else the module's attribute is replaced by a forwarding
// function (run at the end of a module's body, before anyone holds them).
void show_module_signatures(py::module_ module);

}  // namespace qv
