#include "qv/names.hpp"

#include <structmember.h>

#include <cstring>

#include "qv/fast_function.hpp"

namespace qv {

namespace detail {

namespace {

// One of the system's fast functions (every module has its own copy of the
// type, all of one layout).
bool is_fast_function(PyObject* callable) { return std::strcmp(Py_TYPE(callable)->tp_name, "quorvel.function") == 0; }

// Whether reads on instances of `type` take the host's generic path first:
// the generic access itself, or a class whose `__getattribute__` is object's
// own and which only adds a `__getattr__` for names that path does not find.
bool reads_generically(PyTypeObject* type) {
  if (type->tp_getattro == PyObject_GenericGetAttr) return true;
  if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
  static PyObject* const object_getattribute =
      PyDict_GetItemWithError(PyBaseObject_Type.tp_dict, name<"__getattribute__">().ptr());
  return object_getattribute != nullptr && _PyType_Lookup(type, name<"__getattribute__">().ptr()) == object_getattribute;
}

}  // namespace

void find_field(FieldPlace& place, PyTypeObject* type, PyObject* name) {
  place = FieldPlace{};
  // A type with attribute access of its own is always asked through it; one
  // that only adds `__getattr__` is asked through it when the generic path
  // finds nothing (a missing name), and written through it when it has its own
  // `__setattr__`.
  const bool reads = reads_generically(type);
  place.writes_direct = type->tp_setattro == PyObject_GenericSetAttr;
  // The lookup gives the type a version tag (when it can have one) that the
  // place is then checked against.
  PyObject* found = _PyType_Lookup(type, name);  // borrowed, no error raised
  place.type = ClassVersion::of(type);
  if (!reads) return;
  // Nothing on the type that takes precedence over the instance dictionary.
  if (found == nullptr || Py_TYPE(found)->tp_descr_set == nullptr) {
    place.instance_dict = type->tp_dictoffset != 0;
    return;
  }
  if (Py_IS_TYPE(found, &PyMemberDescr_Type)) {
    auto* member = reinterpret_cast<PyMemberDescrObject*>(found);
    const PyMemberDef* def = member->d_member;
    // A writable object slot of a class this type derives from (`__slots__`).
    if (def->type == T_OBJECT_EX && !(def->flags & READONLY) && PyType_IsSubtype(type, PyDescr_TYPE(found)))
      place.offset = def->offset;
  } else if (Py_IS_TYPE(found, &PyProperty_Type)) {
    py::object fget = py::reinterpret_steal<py::object>(PyObject_GetAttrString(found, "fget"));
    if (!fget) {
      PyErr_Clear();
      return;
    }
    if (is_fast_function(fget.ptr())) place.getter = fast_function_body(fget.ptr());
  }
}

namespace {

// The instance dictionary of an object whose type has one (made when the
// host keeps the attributes without one yet); a new reference, or null.
PyObject* instance_dict(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict == nullptr) PyErr_Clear();
  return dict;
}

}  // namespace

py::object read_field(const FieldPlace& place, py::handle obj, PyObject* name) {
  if (place.instance_dict) {
    if (PyObject* dict = instance_dict(obj)) {
      PyObject* value = PyDict_GetItemWithError(dict, name);  // borrowed
      Py_XINCREF(value);
      Py_DECREF(dict);
      if (value != nullptr) return py::reinterpret_steal<py::object>(value);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
  }
  if (place.getter != nullptr) {
    PyObject* self = obj.ptr();
    PyObject* value = place.getter->call(&self, 1, nullptr);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
  }
  // Not a slot, or an empty one: the host reads it, or raises its own AttributeError.
  PyObject* value = PyObject_GetAttr(obj.ptr(), name);
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

void write_field(const FieldPlace& place, py::handle obj, PyObject* name, py::handle value) {
  if (place.instance_dict && place.writes_direct) {
    if (PyObject* dict = instance_dict(obj)) {
      const int failed = PyDict_SetItem(dict, name, value.ptr());
      Py_DECREF(dict);
      if (failed != 0) throw py::error_already_set();
      return;
    }
  }
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

}  // namespace detail

py::handle module_dict(const char* module) {
  // Held for the life of the process: a module's namespace dictionary is the
  // one its functions read their globals from, whoever replaces names in it.
  py::object loaded = py::module_::import(module);
  return py::handle(PyModule_GetDict(loaded.ptr())).inc_ref();
}

py::object module_global(py::handle dict, py::handle name, const char* module) {
  if (PyErr_Occurred()) throw py::error_already_set();
  PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", module, name.ptr());
  throw py::error_already_set();
}

}  // namespace qv
