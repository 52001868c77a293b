// StrModel (a table known by its name) and StrModelAttr (a column term).
//
// A term's comparisons and named methods return texts, never truth values, so
// a host expression such as `valuation.pe > 10` reads as the condition text
// "valuation.pe>10". Values are written into a condition as literals the
// query's reader parses back as the same value: a text (or any value without
// a literal of its own) as the host's `repr` of its text form, which quotes
// and escapes it, so no value can end its literal early and change what the
// query means. A number is written as the plain int, float or complex it
// equals, so a numpy scalar inside a list reads as 2.5, not np.float64(2.5).
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "qv/recursion_guard.hpp"
#include "table_builder_parts.hpp"

namespace table_builder {
namespace {

// The text form of `value`, quoted as a literal at the top of a condition and
// left bare inside a list, whose own text form quotes its items.
py::object text_literal(py::handle value, py::handle top) {
  py::str text(value);
  if (qv::is_true(top)) return py::repr(text);
  return text;
}

// The plain number of the host's own types that `number` equals: a list
// writes its items by `repr`, and a numpy scalar, an int subclass or a
// Fraction shows its class there, which no reader of the query parses. A
// number that equals no plain one (a Decimal, a third as a Fraction, a
// value a float cannot hold) is kept as it is.
py::object plain_number(py::object number) {
  PyObject* value = number.ptr();
  if (PyLong_CheckExact(value) || PyFloat_CheckExact(value) || PyComplex_CheckExact(value)) return number;
  py::object plain;
  try {
    if (PyIndex_Check(value)) {
      plain = qv::checked(PyNumber_Index(value));
    } else if (py::isinstance(number, qv::lookup("numbers", "Real"))) {
      plain = qv::checked(PyNumber_Float(value));
    } else if (py::isinstance(number, qv::lookup("numbers", "Complex"))) {
      const Py_complex c = PyComplex_AsCComplex(value);
      if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // by hand: -1 is also a real part
      plain = qv::checked(PyComplex_FromCComplex(c));
    } else {
      return number;
    }
  } catch (py::error_already_set& error) {
    if (error.matches(PyExc_OverflowError) || error.matches(PyExc_ValueError)) return number;
    throw;
  }
  // A NaN equals nothing, itself included, and is still the value it came from.
  if (qv::equals(plain, number) || !qv::equals(plain, plain)) return plain;
  return number;
}

// `_encode(self, o, top=1)`: the value as written into a condition. Nested
// values go through the instance's own `_encode`, so a subclass that replaces
// it changes every level.
py::object encode(py::object self, py::object o, py::object top) {
  if (PyUnicode_Check(o.ptr())) return text_literal(o, top);  // before iterables: a text is never taken apart
  if (o.is_none() || o.ptr() == Py_True || o.ptr() == Py_False) return o;
  if (py::isinstance(o, qv::get<"Number">(globals.get<"numbers">()))) return plain_number(o);
  if (py::isinstance(o, globals.get<"Iterable">())) {
    // A list that holds itself, or one nested past the host's limit, ends in
    // RecursionError instead of running off the stack.
    qv::RecursionGuard level(" while encoding a query value");
    py::list items;
    py::int_ nested(0);
    for (py::handle item : o) items.append(qv::call_method<"_encode">(self, item, nested));
    return items;
  }
  return text_literal(o, top);
}

// "<table>.<column>" followed by the operation, as `Template` lays it out.
template <qv::Text Template>
py::object condition(py::object self, py::object obj) {
  py::object table = qv::get<"name">(self);
  py::object column = qv::get<"key">(self);
  py::object value = qv::call_method<"_encode">(self, obj);
  return py::str(Template.chars).format(table, column, value);
}

// The term's own text ("<table>.<column>") or an ordering of it.
template <qv::Text Template>
py::object term_text(py::object self) {
  return py::str(Template.chars).format(qv::get<"name">(self), qv::get<"key">(self));
}

void term_init(py::object self, py::object name, py::object key) {
  qv::set<"name">(self, name);
  qv::set<"key">(self, key);
}

// A missing attribute of a table is a column of it. Names that begin and end
// with "__" are the host's protocol probes (copy, deepcopy, pickle, hasattr of
// a special method) and are refused as a plain object refuses them, so those
// protocols work on tables and on the queries that hold them.
py::object column_of(py::object self, py::object key) {
  if (PyUnicode_Check(key.ptr())) {
    py::str dunder("__");
    const Py_ssize_t starts = qv::checked_status(PyUnicode_Tailmatch(key.ptr(), dunder.ptr(), 0, PY_SSIZE_T_MAX, -1));
    const Py_ssize_t ends = qv::checked_status(PyUnicode_Tailmatch(key.ptr(), dunder.ptr(), 0, PY_SSIZE_T_MAX, 1));
    // "__" and "___" hold no name between the underscores: columns, not probes.
    if (starts && ends && PyUnicode_GET_LENGTH(key.ptr()) >= 4) {
      PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                   key.ptr());
      throw py::error_already_set();
    }
  }
  return globals.get<"StrModelAttr">()(qv::get<"name">(self), key);
}

}  // namespace

void add_terms(py::module_& m, py::handle object_base) {
  py::object base = py::reinterpret_borrow<py::object>(object_base);
  qv::ClassBuilder(m, "StrModelAttr", base)
      .def("__init__", &term_init, py::arg("self"), py::arg("name"), py::arg("key"))
      .def("_encode", &encode, py::arg("self"), py::arg("o"), py::arg("top") = 1)
      .def("__str__", &term_text<"{}.{}">, py::arg("self"))
      .def("__eq__", &condition<"{}.{}=={}">, py::arg("self"), py::arg("obj"))
      .def("__ne__", &condition<"{}.{}!={}">, py::arg("self"), py::arg("obj"))
      .def("__lt__", &condition<"{}.{}<{}">, py::arg("self"), py::arg("obj"))
      .def("__gt__", &condition<"{}.{}>{}">, py::arg("self"), py::arg("obj"))
      .def("__le__", &condition<"{}.{}<={}">, py::arg("self"), py::arg("obj"))
      .def("__ge__", &condition<"{}.{}>={}">, py::arg("self"), py::arg("obj"))
      .def("in_", &condition<"{}.{}.in_({})">, py::arg("self"), py::arg("obj"))
      .def("is_", &condition<"{}.{}.is_({})">, py::arg("self"), py::arg("obj"))
      .def("any_", &condition<"{}.{}.any_({})">, py::arg("self"), py::arg("obj"))
      .def("all_", &condition<"{}.{}.all_({})">, py::arg("self"), py::arg("obj"))
      .def("label", &condition<"{}.{}.label({})">, py::arg("self"), py::arg("obj"))
      .def("asc", &term_text<"{}.{}.asc()">, py::arg("self"))
      .def("desc", &term_text<"{}.{}.desc()">, py::arg("self"))
      .finish();

  qv::ClassBuilder(m, "StrModel", base)
      .def("__init__", [](py::object self, py::object name) { qv::set<"name">(self, name); }, py::arg("self"),
           py::arg("name"))
      .def("__str__", [](py::object self) { return qv::get<"name">(self); }, py::arg("self"))
      .def("__getattr__", &column_of, py::arg("self"), py::arg("key"))
      .finish();
}

}  // namespace table_builder
