// What the three trading interfaces share around one request to the broker:
// reading reply rows the way their records say (by key, or with a default),
// the events of the system log, the formatted trace of a failure and the
// exception raised from it, and the time stamp joined from a date and a time.
//
// Compiled into each interface module (cmake/deliverables.cmake); every object
// of the host it needs is passed in, so each module's own globals, read at
// call time, stay the ones a test may replace.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace broker {
namespace py = pybind11;

// `row[key]`: a missing key is the host's KeyError.
py::object item(py::handle row, const char* key);

// `row.get(key, fallback)`.
py::object item_or(py::handle row, const char* key, py::handle fallback);

// The request's entries for a log line: a new dictionary of `lead` (in order)
// followed by every top-level entry of `request`. A fund token (top-level or in
// a dictionary entry such as "params") is written as "***": the request itself
// keeps it.
py::dict event_extra(std::initializer_list<std::pair<const char*, py::object>> lead, py::handle request);

// `system_log.info(event, extra=details)` or `.error(...)`.
void log_event(py::handle logger, const char* level, py::object event, py::dict details);

// The host's report of `error` as `traceback.format_exc()` would write it
// while it is handled: the call trace and a last line with its kind and text.
py::object formatted_trace(const py::error_already_set& error);

// `format % value` with Python's `%` formatting.
py::object percent(const char* format, py::handle value);

// Raises `exception_type(text)` chained to `caught`, as `raise` inside the
// `except` block that caught it would.
[[noreturn]] void raise_from_handler(py::handle exception_type, py::object text, const py::error_already_set& caught);

// Whether a caught error is of the host's `Exception` family: the guards let
// interrupts and exits through.
inline bool is_ordinary(const py::error_already_set& error) { return error.matches(PyExc_Exception); }

// The text of `date`, one blank when that is not empty, then `time`, joined
// with the host's `+`, made a time stamp by `timestamp` (pandas `Timestamp`).
py::object joined_time(py::handle timestamp, py::handle date, py::handle time);

// A new record of the interfaces' name dictionary type, filled entry by entry.
class Record {
 public:
  explicit Record(py::handle name_dict_type);
  Record& set(const char* key, py::handle value);
  py::object done() { return std::move(record_); }

 private:
  py::object record_;
};

}  // namespace broker
