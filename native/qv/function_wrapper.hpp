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

namespace qv {
namespace py = pybind11;

using WrappedCall = std::function<py::object(py::args, py::kwargs)>;

py::object make_function_wrapper(WrappedCall call);

}  // namespace qv
