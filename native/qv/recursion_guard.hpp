// One level of a recursion over a caller's value, bounded by the host.
//
// A value a caller hands in may hold itself or be nested deeper than the C
// stack can follow. The host's own encoders (json, repr, pickle) count every
// level against the host's recursion limit and raise RecursionError past it;
// a walk over such a value in C++ does the same:
//
//   qv::RecursionGuard level(" while encoding a query value");
//   // "maximum recursion depth exceeded while encoding a query value" past the limit
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

class RecursionGuard {
 public:
  // `where` completes the host's message, as " while encoding a JSON object" does.
  explicit RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace qv
