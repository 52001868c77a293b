#include "qv/host_internals.hpp"

namespace qv {

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (...) {
    try {
      py::detail::try_translate_exceptions();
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
