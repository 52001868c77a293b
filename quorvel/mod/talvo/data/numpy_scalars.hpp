// numpy's scalars as the exact key readers take them (cal_keys.hpp,
// bcolz_rows.hpp): an integer scalar is the int it holds, a float scalar of at
// most 64 bits is the double it holds, and anything else (a long double, which
// a double cannot hold exactly, or no numpy number at all) is left to the host.
#pragma once
#include <pybind11/pybind11.h>

namespace numpy_scalars {
namespace py = pybind11;

enum class Kind { Other, Integer, Float };

// What `value` is to the readers. numpy's bases are looked up once, on the
// first call from any thread, and kept for the process. An error of the
// isinstance test (an object whose `__class__` raises) reaches the caller.
Kind kind_of(py::handle value);

// The double a float scalar (Kind::Float) holds; an error of its conversion
// reaches the caller.
double float_of(py::handle value);

// Whether `value` is a numpy array; an error of the test reaches the caller.
bool is_array(py::handle value);

}  // namespace numpy_scalars
