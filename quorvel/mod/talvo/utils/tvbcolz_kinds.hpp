// The 25 data kinds of the columnar store: their column names in stored
// order, their index column and, for the five kinds kept as tables of named
// columns, the column types.
#pragma once
#include <pybind11/pybind11.h>

namespace tvbcolz {
namespace py = pybind11;

// A new `name_config` dictionary, kind name -> {"fields", "index"?, "dtype"?}.
py::dict kind_table();

}  // namespace tvbcolz
