// dt_replace_compile: an ORM query rendered as one literal MySQL statement.
//
// Every value is written into the text as a MySQL literal that cannot end
// early: texts, dates, times and any other object go in single quotes with
// quotes, backslashes and NUL escaped; None is NULL; only plain numbers and
// booleans are written bare. Texts under a bind name starting with `fields`
// are first re-read as times and written in the `str_mat` form.
#include <pybind11/pybind11.h>

#include <string>

#include "normalize_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace normalize {
namespace {

// Escapes in the UTF-8 bytes: every character escaped is ASCII, and no byte
// of a multi-byte sequence is ASCII. Quotes are doubled, which MySQL reads
// as one quote whether or not backslash escapes are enabled.
std::string escape_literal(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out.push_back('\'');
  for (char c : utf8) {
    switch (c) {
      case '\'': out += "''"; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

py::object quoted(py::handle text) {
  // surrogatepass: a lone surrogate travels through unchanged.
  py::bytes utf8 = qv::checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
  const std::string escaped = escape_literal(utf8);
  return qv::checked(PyUnicode_DecodeUTF8(escaped.data(), static_cast<Py_ssize_t>(escaped.size()), "surrogatepass"));
}

// Numbers whose text form is a MySQL numeric literal (or TRUE/FALSE).
bool is_plain_number(py::handle value) {
  PyObject* v = value.ptr();
  if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v)) return true;
  if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(qv::lookup("decimal", "Decimal").ptr())) return true;
  py::object np = py::module_::import("numpy");
  return py::isinstance(value, qv::get<"number">(np)) || py::isinstance(value, qv::get<"bool_">(np));
}

py::object literal(py::handle name, py::object value, py::handle fields, py::handle str_mat) {
  if (PyUnicode_Check(value.ptr())) {
    if (py::bool_(qv::call_method<"startswith">(name, fields)))
      value = qv::lookup("pandas", "Timestamp")(value).attr(qv::name<"strftime">())(str_mat);
    return quoted(value);
  }
  if (value.is_none()) return py::str("NULL");
  if (is_plain_number(value)) return value;
  return quoted(py::str(value));
}

}  // namespace

py::object dt_replace_compile(py::object query, py::object fields, py::object str_mat) {
  py::object dialect = qv::lookup("sqlalchemy.dialects.mysql", "dialect")();
  py::object statement = qv::call_method<"with_labels">(query).attr(qv::name<"statement">());
  // The constructor compiles the statement; the compiler's own compile() is a
  // deprecated no-op and is not called.
  py::object compiled = qv::lookup("sqlalchemy.sql.compiler", "SQLCompiler")(dialect, statement);
  py::object params = qv::get<"params">(compiled);
  py::list values;
  for (py::handle name : qv::get<"positiontup">(compiled))
    values.append(literal(name, params[name], fields, str_mat));
  return qv::checked(PyUnicode_Format(qv::get<"string">(compiled).ptr(), py::tuple(values).ptr()));
}

}  // namespace normalize
