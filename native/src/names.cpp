#include "qv/names.hpp"

#include <structmember.h>

#include <cmath>
#include <cstring>
#include <new>

#include "qv/fast_function.hpp"
#include "qv/guarded_property.hpp"
#include "qv/loop_forms.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"
#include "qv/host_internals.hpp"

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
  return object_getattribute != nullptr && type_lookup(type, name<"__getattribute__">()) == object_getattribute;
}

}  // namespace

PyObject* interpreter_registry(py::handle key) {
  PyObject* shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
  // by hand: a borrowed dictionary; null sets no error (the host drops its MemoryError)
  if (shared == nullptr) throw std::bad_alloc();
  PyObject* found = PyDict_GetItemWithError(shared, key.ptr());
  if (found == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone: the registry is not there yet
    py::dict made;
    checked_status(PyDict_SetItem(shared, key.ptr(), made.ptr()));
    found = made.ptr();
  }
  Py_INCREF(found);
  return found;
}

namespace {

// The registry of guarded getters: from each guard's getter to the fast
// function it guards. Read only when a class's attribute is looked up anew.
PyObject* guarded_getters() { return kept_registry<"quorvel.guarded_getters">(); }

}  // namespace

PyObject* guarded_getter_of(PyObject* guard) {
  PyObject* getter = PyDict_GetItemWithError(guarded_getters(), guard);
  if (getter != nullptr) return is_fast_function(getter) ? getter : nullptr;
  if (!PyErr_Occurred()) return nullptr;  // by hand: null alone: not one of ours
  // A getter whose hash or comparison fails (unhashable, say) is simply not
  // one of ours, and the plain property never asks either; an interrupt or a
  // MemoryError raised there is no such answer and reaches the caller.
  if (!ordinary_error_pending()) throw py::error_already_set();
  PyErr_Clear();
  return nullptr;
}

namespace {

// The offset of a writable object slot that `found` (the lookup of a name on
// `type`) describes, or 0.
Py_ssize_t slot_offset(PyTypeObject* type, PyObject* found) {
  if (found == nullptr || !Py_IS_TYPE(found, &PyMemberDescr_Type)) return 0;
  const PyMemberDef* def = reinterpret_cast<PyMemberDescrObject*>(found)->d_member;
  // A writable object slot of a class this type derives from (`__slots__`).
  if (def->type == T_OBJECT_EX && !(def->flags & READONLY) && PyType_IsSubtype(type, PyDescr_TYPE(found)))
    return def->offset;
  return 0;
}

// A property whose getter only returns a field: where `type` keeps that
// field, if in a slot, is read for it. Both names are looked up on `type`,
// so the place's version check covers a change to either.
void read_returned_field(FieldPlace& place, PyTypeObject* type) {
  place.offset = slot_offset(type, type_lookup(type, place.getter->returned_field));
  place.read_only = place.offset > 0;
}

void find_field_of(FieldPlace& place, PyTypeObject* type, PyObject* name) {
  place = FieldPlace{};
  // A type with attribute access of its own is always asked through it; one
  // that only adds `__getattr__` is asked through it when the generic path
  // finds nothing (a missing name), and written through it when it has its own
  // `__setattr__`.
  const bool reads = reads_generically(type);
  place.writes_direct = type->tp_setattro == PyObject_GenericSetAttr;
  // The lookup gives the type a version tag (when it can have one) that the
  // place is then checked against.
  PyObject* found = type_lookup(type, name);  // borrowed, no error raised
  place.type = ClassVersion::of(type);
  if (!reads) return;
  // Nothing on the type that takes precedence over the instance dictionary.
  if (found == nullptr || Py_TYPE(found)->tp_descr_set == nullptr) {
    place.instance_dict = type->tp_dictoffset != 0;
    // One of our methods: a call looks in the instance's own dictionary
    // itself, at its fixed place, or asking the host for a dictionary it
    // manages (made then, as any read of a field there makes it).
    if (found != nullptr && is_fast_function(found)) {
      place.method = found;
      place.dict_offset = (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) ? -1 : type->tp_dictoffset;
      place.loop_form = loop_form_of(found);
    }
    return;
  }
  if (Py_IS_TYPE(found, &PyMemberDescr_Type)) {
    place.offset = slot_offset(type, found);
  } else if (Py_IS_TYPE(found, &PyProperty_Type) || Py_IS_TYPE(found, guarded_property_type())) {
    py::object fget = checked(PyObject_GetAttr(found, qv::name<"fget">().ptr()));
    if (is_fast_function(fget.ptr())) {
      place.getter = fast_function_body(fget.ptr());
      if (place.getter->returned_field != nullptr) read_returned_field(place, type);
    } else if (PyObject* getter = guarded_getter_of(fget.ptr())) {
      place.guarded = fast_function_body(getter);
      place.guard = fget.ptr();
    }
  }
}

}  // namespace

void find_field(FieldPlace& place, PyTypeObject* type, PyObject* name) {
  try {
    find_field_of(place, type, name);
  } catch (...) {
    place = FieldPlace{};  // nothing half found is kept: the next use looks again
    throw;
  }
}

namespace {

// The instance dictionary of an object whose type has one (made when the
// host keeps the attributes without one yet); a new reference, or null.
PyObject* instance_dict(py::handle obj) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (dict != nullptr) return dict;
  // No dictionary to be had (the type keeps none): the host is asked. One
  // that could not be made for want of memory is no answer.
  if (!ordinary_error_pending()) throw py::error_already_set();
  PyErr_Clear();
  return nullptr;
}

}  // namespace

py::object read_field(const FieldPlace& place, py::handle obj, PyObject* name) {
  if (place.instance_dict) {
    if (PyObject* dict = instance_dict(obj)) {
      PyObject* value = PyDict_GetItemWithError(dict, name);  // borrowed
      Py_XINCREF(value);
      Py_DECREF(dict);
      if (value != nullptr) return py::reinterpret_steal<py::object>(value);
      if (PyErr_Occurred()) throw py::error_already_set();  // by hand: null alone: not in the dictionary
    }
  }
  if (place.getter != nullptr) {
    PyObject* self = obj.ptr();
    return checked(place.getter->call(&self, 1, nullptr));
  }
  if (place.guarded != nullptr) return checked(read_guarded(place.guarded, place.guard, obj.ptr()));
  // Not a slot, or an empty one: the host reads it, or raises its own AttributeError.
  return checked(PyObject_GetAttr(obj.ptr(), name));
}

PyObject* read_guarded(FastBody* body, PyObject* guard, PyObject* obj) {
  // `guard` is taken before the body runs (a read inside it may reuse the
  // caller's place), and the registry of guarded getters keeps it alive.
  PyObject* value = body->call(&obj, 1, nullptr);
  if (value != nullptr && guard_keeps(value)) return value;
  // An interrupt or a MemoryError is no answer a guard maps: it reaches the
  // caller, not a second read that may succeed and lose it.
  if (value == nullptr && !ordinary_error_pending()) return nullptr;
  // No value, or one the guard may change: the guard reads it again and decides.
  Py_XDECREF(value);
  PyErr_Clear();
  return PyObject_CallOneArg(guard, obj);
}

bool instance_holds(Py_ssize_t dict_offset, py::handle obj, PyObject* name) {
  PyObject* dict = nullptr;  // a new reference
  if (dict_offset > 0) {
    dict = Py_XNewRef(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + dict_offset));
  } else if (dict_offset < 0) {
    dict = instance_dict(obj);
  }
  if (dict == nullptr) return false;
  PyObject* own = PyDict_GetItemWithError(dict, name);
  Py_DECREF(dict);
  // by hand: null alone: not in the dictionary
  if (own != nullptr || !PyErr_Occurred()) return own != nullptr;
  // A key of the dictionary whose comparison with the name failed: the host's
  // own lookup of the method fails the same way, so the error is the answer.
  // Cleared and asked again, a second comparison could succeed and lose it.
  throw py::error_already_set();
}

py::object call_fast_method(const FieldPlace& place, PyObject* name, PyObject* const* argv, size_t count) {
  // The instance's own attribute: the host calls it.
  if (instance_holds(place.dict_offset, argv[0], name)) return py::object();
  // Held for the call: the class may drop the method while it runs.
  py::object method = py::reinterpret_borrow<py::object>(place.method);
  return checked(fast_function_body(method.ptr())->call(argv, static_cast<Py_ssize_t>(count), nullptr));
}

py::object get_named(NamedField& field, py::handle obj) {
  return read_at(field.place(Py_TYPE(obj.ptr())), obj, field.name);
}

py::object get_named_or(NamedField& field, py::handle obj, py::handle fallback) {
  const FieldPlace& place = field.place(Py_TYPE(obj.ptr()));
  if (place.offset > 0) {
    PyObject* value = slot_at(obj.ptr(), place.offset);
    return py::reinterpret_borrow<py::object>(value != nullptr ? value : fallback.ptr());
  }
  return getattr_or(obj, field.name, fallback);
}

void set_named(NamedField& field, py::handle obj, py::handle value) {
  const FieldPlace& place = field.place(Py_TYPE(obj.ptr()));
  if (place.offset > 0 && place.writes_direct && !place.read_only) {
    PyObject*& slot = slot_at(obj.ptr(), place.offset);
    PyObject* old = slot;
    slot = value.inc_ref().ptr();
    Py_XDECREF(old);
    return;
  }
  write_field(place, obj, field.name, value);
}

py::object call_named(NamedField& field, PyObject* const* argv, size_t count) {
  const FieldPlace& place = field.place(Py_TYPE(argv[0]));
  if (place.method != nullptr) {
    if (py::object result = call_fast_method(place, field.name, argv, count)) return result;
  }
  return checked(
      host_call([&] { return PyObject_VectorcallMethod(field.name, argv, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr); }));
}

py::object class_attr_at(ClassAttrCache& cache, NamedField& field, py::handle cls) {
  if (PyType_Check(cls.ptr())) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (cache.owner.matches(type)) return py::reinterpret_borrow<py::object>(cache.value);
    py::object found = get_named(field, cls);
    // With the version tag the lookup gave the class; the kept reference is
    // never released (a class and its members live as long as the process).
    Py_XDECREF(cache.value);
    cache.value = found.inc_ref().ptr();
    cache.owner = ClassVersion::of(type);
    return found;
  }
  return get_named(field, cls);
}

void write_field(const FieldPlace& place, py::handle obj, PyObject* name, py::handle value) {
  if (place.instance_dict && place.writes_direct) {
    if (PyObject* dict = instance_dict(obj)) {
      py::object held = py::reinterpret_steal<py::object>(dict);
      checked_status(PyDict_SetItem(held.ptr(), name, value.ptr()));
      return;
    }
  }
  checked_status(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

}  // namespace detail

ClassVersion ClassVersion::of_plain_class(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  (void)type_lookup(type, name<"__init__">());
  if (type->tp_getattro != PyObject_GenericGetAttr) return ClassVersion{};
  return of(type);
}

void note_guarded_getter(py::handle guarded, py::handle getter) {
  if (guarded.ptr() == getter.ptr() || !detail::is_fast_function(getter.ptr())) return;
  checked_status(PyDict_SetItem(detail::guarded_getters(), guarded.ptr(), getter.ptr()));
}

bool guard_keeps(PyObject* value) {
  // Floats and their subclasses (numpy's float64, which prices read from the
  // stores are): the guard hands back any finite one unchanged.
  if (PyFloat_Check(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
  if (!PyLong_CheckExact(value)) return false;
  // An int too large for a float may trouble a guard that tests it as one.
  int overflow = 0;
  (void)PyLong_AsLongLongAndOverflow(value, &overflow);
  return overflow == 0;
}

ModuleNamespace module_namespace(const char* module) { return module_namespace(py::module_::import(module)); }

ModuleNamespace module_namespace(py::handle module) {
  return {module.inc_ref().ptr(), py::handle(PyModule_GetDict(module.ptr())).inc_ref().ptr()};
}

namespace detail {

py::object global_not_in_dict(const ModuleNamespace& place, py::handle name) {
  // by hand: null alone from the dictionary read: not there, the module's own lookup answers
  if (PyErr_Occurred()) throw py::error_already_set();
  return checked(PyObject_GetAttr(place.module, name.ptr()));
}

}  // namespace detail

}  // namespace qv
