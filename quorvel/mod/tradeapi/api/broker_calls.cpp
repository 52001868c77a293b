#include "broker_calls.hpp"

#include "qv/handling_exception.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker {
namespace {

constexpr const char* kTokenKey = "fund_token";
constexpr const char* kMaskedToken = "***";

py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// A dictionary value holding a fund token becomes a copy with it masked;
// anything else is logged as it is.
py::object masked(py::handle value) {
  if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  py::str token_key(kTokenKey);
  const int holds = PyDict_Contains(value.ptr(), token_key.ptr());
  if (holds < 0) throw py::error_already_set();
  if (holds == 0) return py::reinterpret_borrow<py::object>(value);
  py::dict copy = checked(PyDict_Copy(value.ptr()));
  copy[token_key] = py::str(kMaskedToken);
  return copy;
}

}  // namespace

py::object item(py::handle row, const char* key) { return checked(PyObject_GetItem(row.ptr(), qv::interned(key).ptr())); }

py::object item_or(py::handle row, const char* key, py::handle fallback) {
  if (PyDict_CheckExact(row.ptr())) {
    PyObject* found = PyDict_GetItemWithError(row.ptr(), qv::interned(key).ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return qv::call_method<"get">(row, qv::interned(key), fallback);
}

py::dict event_extra(std::initializer_list<std::pair<const char*, py::object>> lead, py::handle request) {
  py::dict details;
  for (const auto& [key, value] : lead) details[qv::interned(key)] = value;
  for (auto [key, value] : py::reinterpret_borrow<py::dict>(request)) {
    const bool token = PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), kTokenKey) == 0;
    details[key] = token ? py::object(py::str(kMaskedToken)) : masked(value);
  }
  return details;
}

void log_event(py::handle logger, const char* level, py::object event, py::dict details) {
  qv::attr(logger, level)(event, py::arg("extra") = details);
}

py::object formatted_trace(const py::error_already_set& error) {
  py::object format = qv::global<"traceback", "format_exception">();
  py::object trace = error.trace() ? error.trace() : py::none();
  py::object lines = format(error.type(), error.value(), trace);
  return py::str("").attr("join")(lines);
}

py::object percent(const char* format, py::handle value) {
  return checked(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(value).ptr()));
}

void raise_from_handler(py::handle exception_type, py::object text, const py::error_already_set& caught) {
  py::object exception = exception_type(text);
  qv::HandlingException handling(caught.value());
  qv::raise_instance(exception);
}

py::object joined_time(py::handle timestamp, py::handle date, py::handle time) {
  if (!qv::is_true(date)) return qv::call(timestamp, time);
  py::object text = checked(PyNumber_Add(date.ptr(), py::str(" ").ptr()));
  return qv::call(timestamp, checked(PyNumber_Add(text.ptr(), time.ptr())));
}

Record::Record(py::handle name_dict_type) : record_(qv::call(name_dict_type)) {}

Record& Record::set(const char* key, py::handle value) {
  if (PyObject_SetItem(record_.ptr(), qv::interned(key).ptr(), value.ptr()) != 0) throw py::error_already_set();
  return *this;
}

}  // namespace broker
