// The text of a date-time, as `str(value)` gives it.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// `str(value)`. A naive `datetime.datetime` of exactly that type is written
// here, "YYYY-MM-DD HH:MM:SS" and ".ffffff" when it has microseconds, as the
// host writes it; anything else (a subclass, a zone, another kind) is asked
// of the host.
py::object datetime_text(py::handle value);

}  // namespace qv
