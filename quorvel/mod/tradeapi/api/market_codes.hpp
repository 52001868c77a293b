// The exchange suffix of a bare instrument code, as the market table of the
// trading interfaces gives it, without the regular-expression engine:
//
//   "^(00|12|30|15|16|17|18)\d+$"  SZ
//   "^(11|60|688|689|5)\d+$"       SH
//   "^(4|8|9)\d+$"                 BJ
//
// matched as `re.match` matches them: the whole text, `\d` any decimal digit
// of the host's Unicode tables, and `$` also just before a final line break.
// Callers use it only while the table is exactly this one (broker_records.cpp).
#pragma once
#include <pybind11/pybind11.h>

namespace broker {
namespace py = pybind11;

// The suffix ("SZ", "SH", "BJ") of the text `code`, or nullptr when no
// pattern matches. `code` must be a `str`.
const char* bare_code_suffix(py::handle code);

// Whether `table` holds exactly the three patterns above with their suffixes,
// in that order.
bool is_builtin_suffix_table(py::handle table);

}  // namespace broker
