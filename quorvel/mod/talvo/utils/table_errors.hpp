// Errors of the columnar store say which table failed: its kind, its code and
// its path, as in "cannot read the daily table of 000001.SZ at <path>: why".
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace table_errors {
namespace py = pybind11;

// "the <kind> table of <code> at <path>".
std::string describe(const py::handle& kind, const py::handle& code, const py::handle& path);

// The same for the table of `code` under the manager `bz` (its `name` and `shm_path`).
std::string describe(const py::object& bz, const py::object& code);

// The same for an opened table of the manager `bz`, found by the folder the
// table was opened from (its `rootdir`, whose last part is the code); an empty
// text when the table is not one on disk.
std::string describe_opened(const py::object& bz, const py::object& table);

// `raise OSError("<verb> <described>: <cause's text>") from cause`.
[[noreturn]] void raise_naming(const std::string& verb, const std::string& described, py::error_already_set& cause);

}  // namespace table_errors
