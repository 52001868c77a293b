#include "broker_calls.hpp"

#include "qv/handling_exception.hpp"
#include "qv/host_internals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace broker {
namespace {

constexpr const char* kTokenKey = "fund_token";
constexpr const char* kMaskedToken = "***";

// A dictionary value holding a fund token becomes a copy with it masked;
// anything else is logged as it is.
py::object masked(py::handle value) {
  if (!PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  const py::handle token_key = qv::interned(kTokenKey);
  if (qv::checked_status(PyDict_Contains(value.ptr(), token_key.ptr())) == 0)
    return py::reinterpret_borrow<py::object>(value);
  py::dict copy = qv::checked(PyDict_Copy(value.ptr()));
  qv::checked_status(PyDict_SetItem(copy.ptr(), token_key.ptr(), qv::interned(kMaskedToken).ptr()));
  return copy;
}

}  // namespace

py::object item(py::handle row, const char* key) { return item(row, qv::interned(key)); }

py::object item(py::handle row, py::handle name) {
  if (PyDict_CheckExact(row.ptr())) {
    PyObject* found = PyDict_GetItemWithError(row.ptr(), name.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    PyErr_SetObject(PyExc_KeyError, name.ptr());
    throw py::error_already_set();
  }
  return qv::checked(PyObject_GetItem(row.ptr(), name.ptr()));
}

py::object item_or(py::handle row, const char* key, py::handle fallback) {
  return item_or(row, qv::interned(key), fallback);
}

py::object item_or(py::handle row, py::handle name, py::handle fallback) {
  if (PyDict_CheckExact(row.ptr())) {
    PyObject* found = PyDict_GetItemWithError(row.ptr(), name.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return qv::call_method<"get">(row, name, fallback);
}

RowKeys::RowKeys(std::initializer_list<py::handle> names) : names_(names), keys_(names.size()) {}

void RowKeys::adopt(py::handle row) {
  if (!PyDict_CheckExact(row.ptr())) return;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t position = 0;
  // Only exact texts are compared, so no code of the host runs here.
  while (PyDict_Next(row.ptr(), &position, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) continue;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (keys_[i] || key == names_[i].ptr()) continue;
      if (PyUnicode_Compare(key, names_[i].ptr()) == 0) keys_[i] = py::reinterpret_borrow<py::object>(key);
    }
  }
}

PyObject* RowKeys::adopted_value(py::handle row, size_t field) const {
  if (!keys_[field] || !PyDict_CheckExact(row.ptr())) return nullptr;
  PyObject* found = PyDict_GetItemWithError(row.ptr(), keys_[field].ptr());
  if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
  return found;
}

py::object RowKeys::item(py::handle row, size_t field) const {
  if (PyObject* found = adopted_value(row, field)) return py::reinterpret_borrow<py::object>(found);
  return broker::item(row, names_[field]);
}

py::object RowKeys::item_or(py::handle row, size_t field, py::handle fallback) const {
  if (PyObject* found = adopted_value(row, field)) return py::reinterpret_borrow<py::object>(found);
  return broker::item_or(row, names_[field], fallback);
}

py::dict event_extra(std::initializer_list<std::pair<const char*, py::object>> lead, py::handle request) {
  py::dict details;
  for (const auto& [key, value] : lead)
    qv::checked_status(PyDict_SetItem(details.ptr(), qv::interned(key).ptr(), value.ptr()));
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(request.ptr(), &position, &key, &value)) {
    const bool token = PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, kTokenKey) == 0;
    // The entry is held while it is logged: masking a dictionary value asks the host.
    py::object held_key = py::reinterpret_borrow<py::object>(key);
    py::object logged = token ? py::reinterpret_borrow<py::object>(qv::interned(kMaskedToken)) : masked(value);
    qv::checked_status(PyDict_SetItem(details.ptr(), held_key.ptr(), logged.ptr()));
  }
  return details;
}

void log_event(py::handle logger, const char* level, const char* event, const py::dict& details) {
  // One vector call, without a bound method or a keyword dictionary made here.
  qv::call_method_named(logger, qv::interned(level), qv::interned(event), qv::kw<"extra">(details));
}

py::object formatted_trace(const py::error_already_set& error) {
  py::object format = qv::global<"traceback", "format_exception">();
  py::object trace = error.trace() ? error.trace() : py::none();
  py::object lines = format(error.type(), error.value(), trace);
  return py::str("").attr("join")(lines);
}

py::object percent(const char* format, py::handle value) {
  return qv::checked(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(value).ptr()));
}

Services services(const qv::ModuleGlobals& globals) {
  return {globals.get<"system_log">(), globals.get<"TradeException">()};
}

void fail_with_trace(const Services& services, const char* fail_event, const py::dict& details,
                     const char* failure_format, const py::error_already_set& caught) {
  log_event(services.system_log, "error", fail_event, details);
  raise_from_handler(services.trade_exception, percent(failure_format, formatted_trace(caught)), caught);
}

void raise_from_handler(py::handle exception_type, py::object text, const py::error_already_set& caught) {
  py::object exception = exception_type(text);
  qv::HandlingException handling(caught.value());
  qv::raise_instance(exception);
}

py::object joined_time(py::handle timestamp, py::handle date, py::handle time) {
  if (!qv::is_true(date)) return qv::call(timestamp, time);
  py::object text = qv::checked(PyNumber_Add(date.ptr(), py::str(" ").ptr()));
  return qv::call(timestamp, qv::checked(PyNumber_Add(text.ptr(), time.ptr())));
}

namespace {

// Whether `type` reads and writes items as dict does: a dict type whose item
// assignment slot and `get` are dict's own.
bool is_plain_dict_type(py::handle type) {
  if (!PyType_Check(type.ptr())) return false;
  auto* cls = reinterpret_cast<PyTypeObject*>(type.ptr());
  if (!PyType_IsSubtype(cls, &PyDict_Type)) return false;
  if (cls->tp_as_mapping == nullptr ||
      cls->tp_as_mapping->mp_ass_subscript != PyDict_Type.tp_as_mapping->mp_ass_subscript)
    return false;
  py::handle get = qv::name<"get">();
  return qv::type_lookup(cls, get) == qv::type_lookup(&PyDict_Type, get);
}

}  // namespace

RecordType::RecordType(py::handle type)
    : type_(py::reinterpret_borrow<py::object>(type)), plain_(is_plain_dict_type(type)) {}

py::dict RecordType::layout(std::span<const py::handle> keys) {
  py::dict layout;
  for (py::handle key : keys)
    qv::checked_status(PyDict_SetItem(layout.ptr(), key.ptr(), Py_None));
  return layout;
}

py::object RecordType::make(py::handle layout) const {
  py::object record = qv::call(type_);
  // The record is a new instance of a plain type: updating it from the layout
  // inserts the keys as its own `record[key] = None` would, with one
  // allocation of the whole table (the host clones a fresh layout's table).
  if (layout && is_plain(record) && PyDict_GET_SIZE(record.ptr()) == 0)
    qv::checked_status(PyDict_Update(record.ptr(), layout.ptr()));
  return record;
}

void RecordType::set(py::handle record, py::handle key, py::handle value) const {
  qv::checked_status(is_plain(record) ? PyDict_SetItem(record.ptr(), key.ptr(), value.ptr())
                                      : PyObject_SetItem(record.ptr(), key.ptr(), value.ptr()));
}

py::object RecordType::get(py::handle record, py::handle key, py::handle fallback) const {
  if (is_plain(record)) {
    PyObject* found = PyDict_GetItemWithError(record.ptr(), key.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is a missing key
    return py::reinterpret_borrow<py::object>(fallback);
  }
  return qv::call_method<"get">(record, key, fallback);
}

Record::Record(py::handle name_dict_type) : record_(qv::call(name_dict_type)) {}

Record& Record::set(const char* key, py::handle value) {
  qv::checked_status(PyObject_SetItem(record_.ptr(), qv::interned(key).ptr(), value.ptr()));
  return *this;
}

}  // namespace broker
