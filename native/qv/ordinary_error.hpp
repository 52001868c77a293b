// Which errors the system catches as a failure of the work at hand, and which
// it always passes on.
//
// An ordinary error is one of the host's `Exception` family other than
// MemoryError: a value that does not fit, a missing file, a refused request.
// Where the Python a module stands for catches `Exception` (to answer a
// default, NaN or a failure result, to log and go on, or to raise its own
// error from the caught one), the module catches ordinary errors and nothing
// else. An interrupt or an exit (KeyboardInterrupt, SystemExit, anything
// outside `Exception`) and a MemoryError are failures of the process, not of
// the input: they reach the caller unchanged, never turned into a result that
// reads as success nor into an error that reads as the input's.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// Whether a caught error of the host is an ordinary one.
bool is_ordinary(const py::error_already_set& error);

// The same test of the host's pending error, for C API calls that say a
// failure by null or -1; an error must be set.
//   if (!qv::ordinary_error_pending()) throw py::error_already_set();
//   PyErr_Clear();  // ordinary: the host is asked the usual way
bool ordinary_error_pending();

// Inside a `catch`: throws on what is being handled unless it is an ordinary
// error. A C++ exception counts as the host's error it stands for:
// std::bad_alloc as MemoryError, any other as an ordinary error; a thread the
// host is ending is passed on (native/qv/thread_end.hpp).
void pass_on_unless_ordinary();

}  // namespace qv
