// A function-like object backed by a C++ callable, for the decorators.
//
// What a decorator returns must behave like the Python function it wraps:
// `functools.wraps` copies `__name__`, `__qualname__`, `__doc__`, `__module__`,
// `__wrapped__` and `__dict__` onto it, and stored in a class it binds as a
// method. The wrapper's type has an instance dictionary, a `__call__` that runs
// the C++ callable and a `__get__` that makes a bound method, as functions do.
//
//   py::object wrapper = qv::make_function_wrapper(
//       [func](py::args args, py::kwargs kwargs) { return func(*args, **kwargs); });
//   qv::lookup("functools", "update_wrapper")(wrapper, func);
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

#include "qv/shown_signature.hpp"

namespace qv {
namespace py = pybind11;

using WrappedCall = std::function<py::object(py::args, py::kwargs)>;

py::object make_function_wrapper(WrappedCall call);

// What a Python `def` would record about a function: a decorator's inner
// wrapper keeps these until `functools.wraps` overwrites them, and a public
// function made this way reads as a Python function (`__defaults__` and its
// signature included).
struct FunctionInfo {
  std::string name;
  std::string qualname;      // empty: the same as `name`
  std::string module;
  py::object doc = py::none();
  py::object defaults = py::object();  // a tuple, or unset for no `__defaults__`
  // What `inspect.signature` shows; unset: nothing of its own (a wrapper made
  // by `wraps` shows the wrapped function's through `__wrapped__`).
  std::optional<ShownParameters> parameters = std::nullopt;
};

// A wrapper carrying `info` as its `__name__`, `__qualname__`, `__module__`,
// `__doc__` and, when given, `__defaults__` (all writable, in its `__dict__`).
py::object make_function_wrapper(WrappedCall call, const FunctionInfo& info);

// What a decorator returns: a wrapper running `call`, first given `info` (the
// inner function's own name), then `functools.wraps(wrapped)` applied to it.
py::object wraps(py::object wrapped, WrappedCall call, const FunctionInfo& info);

// A Python-looking function whose calls go to `impl`, a pybind11 function that
// parses the arguments (names, defaults, keyword use) and does the work; it
// shows the parameters `impl` names unless `info` gives them.
py::object make_function(py::object impl, const FunctionInfo& info);

}  // namespace qv
