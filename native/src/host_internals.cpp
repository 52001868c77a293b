/*
 * Turns the C++ exception being handled into the host's pending error, or wraps that pending error
 * as a pybind11 exception.
 */
#include "qv/host_internals.hpp"

#include "qv/thread_end.hpp"

namespace qv {

void set_error_from_current_exception() {
  try {
    // Rethrows the exception in flight, so this must run inside a catch block.
    throw;
  } catch (ThreadEnd&) {
    on_thread_end();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (...) {
    // Other exceptions go to pybind11's registered translators; any failure there becomes a
    // SystemError.
    try {
      py::detail::try_translate_exceptions();
    } catch (ThreadEnd&) {
      on_thread_end();
    } catch (...) {
      PyErr_SetString(PyExc_SystemError, "an exception escaped the exception translators");
    }
  }
}

py::error_already_set current_exception_as_error() {
  set_error_from_current_exception();
  return py::error_already_set();
}

}  // namespace qv
