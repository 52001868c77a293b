#include "qv/bar_record.hpp"

#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "qv/python.hpp"
#include "qv/names.hpp"

namespace qv {
namespace {

void ensure_datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    // by hand: the host's datetime interface, a pointer, not a reference
    if (PyDateTimeAPI == nullptr) throw py::error_already_set();
  }
}

[[noreturn]] void raise_bad_digits(py::handle value) {
  raise(PyExc_ValueError, "time value " + py::repr(value).cast<std::string>() +
                              " reads neither as YYYYMMDDHHMMSS nor as YYYYMMDD");
}

// The date-time spelled by the decimal digits of `number`.
py::object time_from_digits(long long number, py::handle original) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (number >= 10000000000000LL && number < 100000000000000LL) {
    year = static_cast<int>(number / 10000000000LL);
    month = static_cast<int>(number / 100000000LL % 100);
    day = static_cast<int>(number / 1000000LL % 100);
    hour = static_cast<int>(number / 10000LL % 100);
    minute = static_cast<int>(number / 100LL % 100);
    second = static_cast<int>(number % 100);
  } else if (number >= 10000000LL && number < 100000000LL) {
    year = static_cast<int>(number / 10000LL);
    month = static_cast<int>(number / 100LL % 100);
    day = static_cast<int>(number % 100);
  } else {
    raise_bad_digits(original);
  }
  ensure_datetime_api();
  // The constructor refuses a month 13 or a 31 February with its own ValueError.
  return checked(PyDateTime_FromDateAndTime(year, month, day, hour, minute, second, 0));
}

py::object time_from_integer(py::handle integer, py::handle original) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a value
  if (overflow != 0) raise_bad_digits(original);
  return time_from_digits(number, original);
}

py::object time_from_pandas(py::handle value) {
  return lookup("pandas", "Timestamp")(value).attr(qv::name<"to_pydatetime">())();
}

// A float holds digits when it is a whole number; NaN is a missing time, which
// pandas reads as NaT.
py::object time_from_float(double number, py::handle original) {
  if (std::isnan(number)) return time_from_pandas(original);
  if (std::trunc(number) != number || number < 0 || number >= 1e15) raise_bad_digits(original);
  return time_from_digits(static_cast<long long>(number), original);
}

}  // namespace

py::object getitem_or_null(py::handle record, py::handle key) {
  PyObject* value = PyObject_GetItem(record.ptr(), key.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // by hand: a KeyError or a ValueError is the answer "no such field"
  if (PyErr_ExceptionMatches(PyExc_KeyError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
    PyErr_Clear();
    return py::object();
  }
  throw py::error_already_set();
}

py::object record_time(py::handle value) {
  PyObject* raw = value.ptr();
  if (PyUnicode_Check(raw)) return time_from_pandas(value);
  if (PyLong_Check(raw) && !PyBool_Check(raw)) return time_from_integer(value, value);
  if (PyFloat_Check(raw)) return time_from_float(PyFloat_AS_DOUBLE(raw), value);  // numpy float64 too
  ensure_datetime_api();
  if (PyDateTime_Check(raw)) return time_from_pandas(value);
  py::module_ numpy = py::module_::import("numpy");
  if (py::isinstance(value, qv::get<"integer">(numpy))) {
    return time_from_integer(checked(PyNumber_Index(raw)), value);
  }
  if (py::isinstance(value, qv::get<"floating">(numpy))) return time_from_float(py::cast<double>(value), value);
  return time_from_pandas(value);
}

py::object daily_bar(py::handle env, py::handle order_book_id) {
  static const py::handle data_proxy = interned("data_proxy"), get_bar = interned("get_bar"),
                          calendar_dt = interned("calendar_dt"), daily = interned("1d");
  return env.attr(data_proxy).attr(get_bar)(order_book_id, env.attr(calendar_dt), daily);
}

}  // namespace qv
