#include "qv/records.hpp"

#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/record_ids.hpp"
#include "qv/host_internals.hpp"
#include "qv/kept.hpp"

namespace qv {
namespace {

// Next value of `iterator`, or an empty object when it is exhausted.
py::object draw(py::handle iterator) {
  PyObject* value = PyIter_Next(iterator.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone is the end
  return py::reinterpret_steal<py::object>(value);
}

// The next id of the class iterator, replacing it when missing or exhausted.
py::object draw_from_class(py::handle cls, const char* attribute);

}  // namespace

py::object next_record_id(py::handle cls, const char* attribute) {
  // One draw at a time in the process, and never an id a restored state holds.
  RecordIdLock drawing;
  return above_restored_ids(draw_from_class(cls, attribute));
}

namespace {

// `cls.<name>` (a new reference), or null with an error set. On a class of
// the plain metaclass, an attribute that is no descriptor is what the class's
// own cached lookup finds, without the metaclass's generic path.
PyObject* class_attribute(py::handle cls, py::handle name) {
  if (Py_IS_TYPE(cls.ptr(), &PyType_Type)) {
    PyObject* found = type_lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);  // borrowed
    if (found != nullptr && Py_TYPE(found)->tp_descr_get == nullptr) return Py_NewRef(found);
  }
  return PyObject_GetAttr(cls.ptr(), name.ptr());
}

py::object draw_from_class(py::handle cls, const char* attribute) {
  py::handle name = interned(attribute);
  // As `hasattr`: a missing attribute is no iterator yet; any other failure of the lookup raises.
  if (PyObject* found = class_attribute(cls, name)) {
    auto iterator = py::reinterpret_steal<py::object>(found);
    // next() on something that is not an iterator is a TypeError, as in Python.
    if (!PyIter_Check(iterator.ptr()))
      raise(PyExc_TypeError, std::string("'") + Py_TYPE(iterator.ptr())->tp_name + "' object is not an iterator");
    if (py::object id = draw(iterator)) return id;
  } else {
    // by hand: an AttributeError is the answer "no iterator yet"
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
  }
  py::object fresh = call(global<"tvquant.utils", "id_gen">());
  py::setattr(cls, name, fresh);
  py::object id = draw(cls.attr(name));
  if (!id) raise(PyExc_StopIteration);  // a fresh iterator that is empty: next() would say so
  return id;
}

}  // namespace

py::handle empty_tuple() {
  return kept_for_process([] { return py::tuple(); });
}

void OwnClass::adopt(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // A lookup gives the class its version tag, the one a later change drops.
  (void)type_lookup(type, name<"__init__">());
  class_ = ClassVersion::of(type);
}

bool OwnClass::is(py::handle cls) const {
  return PyType_Check(cls.ptr()) && class_.matches(reinterpret_cast<PyTypeObject*>(cls.ptr()));
}

py::object next_own_record_id(py::handle cls, OwnClass& own, const char* attribute) {
  py::object id = next_record_id(cls, attribute);
  if (!own.is(cls)) own.adopt(cls);
  return id;
}

py::object enum_name(py::handle member) { return qv::get<"name">(member); }

py::object enum_member(py::handle enum_class, py::handle name) {
  return qv::get<"__members__">(enum_class)[name];
}

void def_enum_state_methods(ClassBuilder& record) {
  record.def_staticmethod("_enum_to_str", [](py::object v) { return qv::enum_name(v); }, py::arg("v"));
  record.def_staticmethod("_str_to_enum",
                          [](py::object enum_class, py::object s) { return qv::enum_member(enum_class, s); },
                          py::arg("enum_class"), py::arg("s"));
}

py::dict attribute_dict(py::handle obj,
                        std::initializer_list<std::pair<const char*, const char*>> keys_and_attributes) {
  py::dict result;
  for (const auto& [key, attribute] : keys_and_attributes) result[key] = obj.attr(interned(attribute));
  return result;
}

}  // namespace qv
