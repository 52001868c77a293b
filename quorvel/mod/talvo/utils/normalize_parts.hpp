// The parts of quorvel.mod.talvo.utils.normalize kept in their own files: the
// literal SQL rendering and the calendar windows.
#pragma once
#include <pybind11/pybind11.h>

namespace normalize {
namespace py = pybind11;

// One literal MySQL statement from an ORM query, every bind value written in.
py::object dt_replace_compile(py::object query, py::object fields, py::object str_mat);

// The `n` most recent weeks, months or years up to the day `dtstr`, oldest first.
py::list week_windows(py::object dtstr, py::object n);
py::list month_windows(py::object dtstr, py::object n);
py::list year_windows(py::object dtstr, py::object n);

}  // namespace normalize
