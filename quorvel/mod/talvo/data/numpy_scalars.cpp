#include "numpy_scalars.hpp"

#include "qv/kept.hpp"

namespace numpy_scalars {
namespace {

enum Base : Py_ssize_t { kInteger, kFloating, kLongDouble, kArray };

// numpy's scalar bases and its array type, in one kept tuple.
py::handle base(Base which) {
  const py::object& bases = qv::kept_for_process([] {
    py::module_ np = py::module_::import("numpy");
    return py::make_tuple(np.attr("integer"), np.attr("floating"), np.attr("longdouble"), np.attr("ndarray"));
  });
  return PyTuple_GET_ITEM(bases.ptr(), which);
}

}  // namespace

Kind kind_of(py::handle value) {
  if (py::isinstance(value, base(kInteger))) return Kind::Integer;
  // float16, float32 and float64 are all exact as a double; a longer one is not.
  if (py::isinstance(value, base(kFloating)) && !py::isinstance(value, base(kLongDouble))) return Kind::Float;
  return Kind::Other;
}

double float_of(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1.0 is also a value
  return d;
}

bool is_array(py::handle value) { return py::isinstance(value, base(kArray)); }

}  // namespace numpy_scalars
