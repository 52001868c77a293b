#include "qv/guarded_property.hpp"

#include <structmember.h>

#include <cstdint>
#include <stdexcept>

#include "qv/fast_function.hpp"
#include "qv/kept.hpp"
#include "qv/names.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/host_internals.hpp"

namespace qv {

namespace {

// Where a property keeps its getter, found through the host's own member
// descriptor `property.fget` (so no layout of the host's is assumed) when the
// class is made, before any read can need it.
Py_ssize_t getter_offset = 0;

Py_ssize_t find_getter_offset() {
  PyObject* member = type_lookup(&PyProperty_Type, name<"fget">());  // borrowed
  if (member == nullptr || !Py_IS_TYPE(member, &PyMemberDescr_Type))
    throw std::runtime_error("the host's property keeps no member fget");
  return reinterpret_cast<PyMemberDescrObject*>(member)->d_member->offset;
}

// The C++ body of the fast getter that `guard` guards, or null. Guards and
// their getters stay in the registry of guarded getters for the life of the
// process, so an entry of this small cache never goes stale.
FastBody* body_guarded_by(PyObject* guard) {
  struct Entry {
    PyObject* guard = nullptr;
    FastBody* body = nullptr;
  };
  static Entry cache[16];
  Entry& entry = cache[(reinterpret_cast<std::uintptr_t>(guard) >> 4) % 16];
  if (entry.guard == guard) return entry.body;
  PyObject* getter = detail::guarded_getter_of(guard);
  if (getter == nullptr) return nullptr;
  entry = {guard, fast_function_body(getter)};
  return entry.body;
}

// The getter of the property `self` (borrowed; may be null).
PyObject* getter_of(PyObject* self) {
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + getter_offset);
}

// The body to call for a read through `guard`, or null when it is not a
// guard of ours (or cannot be told: the property then reads as a plain one,
// which never asks the registry). Sets the host's error and answers false
// when an interrupt or a MemoryError came up while it was told.
bool find_body(PyObject* guard, FastBody*& body) {
  body = nullptr;
  if (guard == nullptr) return true;
  try {
    body = body_guarded_by(guard);
    return true;
  } catch (...) {
    set_error_from_current_exception();
    if (!ordinary_error_pending()) return false;
    PyErr_Clear();
    return true;
  }
}

// `property.__get__` for instances: our body first, the guard for anything it
// might change. Reads through the class (`obj` None) are the property's own.
PyObject* guarded_get(PyObject* self, PyObject* obj, PyObject* type) {
  if (obj != nullptr && obj != Py_None) {
    PyObject* guard = getter_of(self);
    FastBody* body = nullptr;
    if (!find_body(guard, body)) return nullptr;
    if (body != nullptr) return detail::read_guarded(body, guard, obj);
  }
  return PyProperty_Type.tp_descr_get(self, obj, type);
}

// Made as a Python class would be (`class guarded_property(property)`), so
// instances have the dictionary that a property subclass keeps `__doc__` in;
// only the instance read is then replaced.
PyTypeObject* make_type() {
  py::dict namespace_;
  namespace_["__module__"] = "quorvel";
  namespace_["__doc__"] =
      "A property over a value guard's getter: reads call the system's getter and enter the guard only "
      "for a result it might change.";
  py::object made = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "guarded_property", py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyProperty_Type))), namespace_);
  auto* type = reinterpret_cast<PyTypeObject*>(made.ptr());
  getter_offset = find_getter_offset();
  type->tp_descr_get = guarded_get;
  PyType_Modified(type);
  return reinterpret_cast<PyTypeObject*>(made.release().ptr());
}

}  // namespace

PyTypeObject* guarded_property_type() {
  // One class for every module: each links its own copy of this code, and
  // the class made first is kept in the interpreter's shared registry.
  // Making the class runs the host's class creation, which may let the GIL go.
  const py::object& type = kept_for_process([] {
    py::object registry = py::reinterpret_steal<py::object>(detail::interpreter_registry(name<"quorvel.shared_types">()));
    PyObject* found = PyDict_GetItemWithError(registry.ptr(), name<"guarded_property">().ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone: not made yet
    py::object made = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(make_type()));
    checked_status(PyDict_SetItem(registry.ptr(), name<"guarded_property">().ptr(), made.ptr()));
    return made;
  });
  return reinterpret_cast<PyTypeObject*>(type.ptr());
}

py::object make_guarded_property(py::handle guarded) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(guarded_property_type()))(guarded);
}

}  // namespace qv
