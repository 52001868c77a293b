/*
 * Decides which caught errors may be swallowed: only Python errors derived from Exception, other
 * than MemoryError.
 */
#include "qv/ordinary_error.hpp"

#include <new>

#include "qv/thread_end.hpp"

namespace qv {

bool is_ordinary(const py::error_already_set& error) {
  return error.matches(PyExc_Exception) && !error.matches(PyExc_MemoryError);
}

bool ordinary_error_pending() {
  // by hand: the pending error's kind is the answer
  return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// Must run inside a catch handler, since the bare throw rethrows the exception being handled;
// ordinary Python errors and unknown C++ exceptions are swallowed.
void pass_on_unless_ordinary() {
  try {
    throw;
  } catch (ThreadEnd&) {
    on_thread_end();
  } catch (py::error_already_set& error) {
    if (!is_ordinary(error)) throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
  }
}

}  // namespace qv
