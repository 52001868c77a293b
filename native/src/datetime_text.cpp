#include "qv/datetime_text.hpp"

#include <datetime.h>

#include "qv/python.hpp"

namespace qv {
namespace {

// The host's date-time interface, taken by this file on its first use. No
// static guards it: the import may let the GIL go, and two threads taking it
// at once both find the same interface.
void take_datetime_api() {
  PyDateTime_IMPORT;
  // by hand: the host's datetime interface, a pointer, not a reference
  if (PyDateTimeAPI == nullptr) throw py::error_already_set();
}

char* digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) out[i] = static_cast<char>('0' + value % 10);
  return out + width;
}

}  // namespace

py::object datetime_text(py::handle value) {
  if (PyDateTimeAPI == nullptr) take_datetime_api();
  PyObject* time = value.ptr();
  if (!PyDateTime_CheckExact(time) || PyDateTime_DATE_GET_TZINFO(time) != Py_None) return py::str(value);
  const int microsecond = PyDateTime_DATE_GET_MICROSECOND(time);
  const Py_ssize_t length = microsecond != 0 ? 26 : 19;
  py::object text = checked(PyUnicode_New(length, 127));
  char* out = static_cast<char*>(PyUnicode_DATA(text.ptr()));
  out = digits(out, PyDateTime_GET_YEAR(time), 4);
  *out++ = '-';
  out = digits(out, PyDateTime_GET_MONTH(time), 2);
  *out++ = '-';
  out = digits(out, PyDateTime_GET_DAY(time), 2);
  *out++ = ' ';
  out = digits(out, PyDateTime_DATE_GET_HOUR(time), 2);
  *out++ = ':';
  out = digits(out, PyDateTime_DATE_GET_MINUTE(time), 2);
  *out++ = ':';
  out = digits(out, PyDateTime_DATE_GET_SECOND(time), 2);
  if (microsecond != 0) {
    *out++ = '.';
    digits(out, microsecond, 6);
  }
  return text;
}

}  // namespace qv
