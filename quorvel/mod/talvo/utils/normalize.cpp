// quorvel.mod.talvo.utils.normalize: small conversions for callers outside the
// system: instrument codes, named-tuple records, padded and streamed numpy
// arrays, literal SQL (normalize_query.cpp) and calendar windows
// (normalize_calendar.cpp).
#include <pybind11/pybind11.h>

#include <string>

#include "normalize_parts.hpp"
#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

// Code point `i` of a text.
Py_UCS4 at(PyObject* text, Py_ssize_t i) { return PyUnicode_READ_CHAR(text, i); }

Py_ssize_t find(PyObject* text, Py_UCS4 wanted, Py_ssize_t from, Py_ssize_t end) {
  for (Py_ssize_t i = from; i < end; ++i)
    if (at(text, i) == wanted) return i;
  return -1;
}

// "code.exchange" (surrounding white space ignored) becomes "exchange_code",
// every "-" turned into "_". Code points are copied as they are.
py::object normalize_text_symbol(PyObject* text) {
  Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(text);
  while (begin < end && Py_UNICODE_ISSPACE(at(text, begin))) ++begin;
  while (end > begin && Py_UNICODE_ISSPACE(at(text, end - 1))) --end;
  const Py_ssize_t first_dot = find(text, '.', begin, end);
  if (first_dot < 0) return py::reinterpret_borrow<py::object>(text);
  Py_ssize_t second_dot = find(text, '.', first_dot + 1, end);
  if (second_dot < 0) second_dot = end;

  std::u32string joined;
  for (Py_ssize_t i = first_dot + 1; i < second_dot; ++i) joined.push_back(at(text, i));
  joined.push_back(U'_');
  for (Py_ssize_t i = begin; i < first_dot; ++i) joined.push_back(at(text, i));
  for (char32_t& c : joined)
    if (c == U'-') c = U'_';
  return qv::checked(
      PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, joined.data(), static_cast<Py_ssize_t>(joined.size())));
}

py::object normalize_symbol(py::object symbol) {
  try {
    if (PyUnicode_Check(symbol.ptr())) return normalize_text_symbol(symbol.ptr());
    // Anything else gets the same steps through its own methods.
    py::list parts = qv::call_method<"strip">(symbol).attr(qv::name<"split">())(".");
    py::object joined = py::object(parts[1]) + py::str("_") + py::object(parts[0]);
    return qv::call_method<"replace">(joined, "-", "_");
  } catch (py::error_already_set& error) {
    // Any failure gives the argument as it was given; an interrupt, an exit or
    // running out of memory is no failure of the argument and reaches the caller.
    if (!qv::is_ordinary(error)) throw;
    return symbol;
  }
}

bool starts_with(py::handle symbol, const char* prefix) {
  if (PyUnicode_Check(symbol.ptr())) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(symbol.ptr());
    Py_ssize_t i = 0;
    for (; prefix[i] != '\0'; ++i)
      if (i >= length || at(symbol.ptr(), i) != static_cast<Py_UCS4>(prefix[i])) return false;
    return true;
  }
  return py::bool_(qv::call_method<"startswith">(symbol, prefix));
}

const char* get_symbol_type_rough(py::object symbol) {
  if (starts_with(symbol, "I")) return "futures";
  for (const char* prefix : {"5", "15", "16", "18"})
    if (starts_with(symbol, prefix)) return "fund";
  for (const char* prefix : {"204", "1318"})
    if (starts_with(symbol, prefix)) return "repo";
  return "stock";
}

py::object namedtuple_type(py::object tuple_name, py::object fields) {
  return qv::lookup("collections", "namedtuple")(tuple_name, fields);
}

py::list pd_to_namedtuple(py::object frame, py::object tuple_name) {
  // The type comes first, so bad column names fail even on an empty frame.
  py::object record = namedtuple_type(tuple_name, qv::get<"columns">(frame));
  py::list records;
  for (py::handle row : qv::call_method<"itertuples">(frame)) {
    // The row starts with its index value, which the record leaves out.
    py::object values = qv::checked(PySequence_GetSlice(row.ptr(), 1, PY_SSIZE_T_MAX));
    records.append(record(*values));
  }
  return records;
}

py::object dict_to_nametuple(py::object dic, py::object tuple_name) {
  py::object record = namedtuple_type(tuple_name, qv::call_method<"keys">(dic));
  return record(**py::dict(dic));
}

py::object pad_nd2(py::object a, py::object count) {
  std::vector<py::object> shape = qv::unpack(qv::get<"shape">(a), 2);
  py::object np = py::module_::import("numpy");
  py::object pad = qv::call_method<"full">(np, py::make_tuple(shape[0], count), qv::get<"nan">(np));
  // numpy does the copy, with its own casting and its own broadcast errors.
  pad[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::slice(py::none(), shape[1], py::none()))] = a;
  return pad;
}

py::object nd2_fromiter(py::object iterator, py::object dtype, py::object width) {
  py::object fromiter = qv::lookup("numpy", "fromiter");
  if (py::bool_(width)) {
    py::object values = qv::lookup("itertools", "chain").attr(qv::name<"from_iterable">())(iterator);
    return fromiter(values, dtype).attr(qv::name<"reshape">())(-1, width);
  }
  py::object rows = qv::lookup("builtins", "map")(qv::lookup("builtins", "tuple"), iterator);
  return fromiter(rows, dtype);
}

}  // namespace

QV_MODULE(normalize, m) {
  m.attr(qv::name<"pd">()) = py::module_::import("pandas");
  m.attr(qv::name<"np">()) = py::module_::import("numpy");
  m.attr(qv::name<"datetime">()) = py::module_::import("datetime");
  m.attr(qv::name<"itertools">()) = py::module_::import("itertools");
  m.attr(qv::name<"namedtuple">()) = qv::lookup("collections", "namedtuple");
  m.attr(qv::name<"compiler">()) = py::module_::import("sqlalchemy.sql.compiler");
  m.attr(qv::name<"mysql_dialetct">()) = py::module_::import("sqlalchemy.dialects.mysql");

  // Each function takes its arguments as a Python `def` does, and a call that
  // does not fit fails with the host's own text.
  qv::def_function(m, "normalize_symbol", &normalize_symbol, {{"symbol"}});
  qv::def_function(m, "pd_to_namedtuple", &pd_to_namedtuple, {{"frame"}, {"tuple_name"}});
  qv::def_function(m, "dict_to_nametuple", &dict_to_nametuple, {{"dic"}, {"tuple_name"}});
  qv::def_function(m, "pad_nd2", &pad_nd2, {{"a"}, {"count"}});
  qv::def_function(m, "nd2_fromiter", &nd2_fromiter, {{"iterator"}, {"dtype"}, {"width", py::none()}});
  qv::def_function(m, "dt_replace_compile", &normalize::dt_replace_compile,
                   {{"query"}, {"fields"}, {"str_mat", py::str("%Y-%m-%d")}});
  qv::def_function(m, "get_symbol_type_rough", &get_symbol_type_rough, {{"symbol"}});
  qv::def_function(m, "get_wek_interval", &normalize::week_windows, {{"dtstr"}, {"n"}});
  qv::def_function(m, "get_mon_interval", &normalize::month_windows, {{"dtstr"}, {"n"}});
  qv::def_function(m, "get_yea_interval", &normalize::year_windows, {{"dtstr"}, {"n"}});
}
