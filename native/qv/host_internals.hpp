// The host's and pybind11's private names, in one place.
//
// A few fast paths need what neither publishes: the type's attribute lookup
// without descriptors or errors, an instance's dictionary slot, presized dicts,
// bytes resized in place, and pybind11's translation of a C++ exception into
// the host's error. They are reached only through these helpers, so an
// upgrade of either that renames or drops one is mended here. (QV_MODULE in
// qv/module.hpp and the function records of qv/shown_signature.hpp are the
// other places that lean on pybind11's internals, each its own single place.)
#pragma once
#include <pybind11/pybind11.h>

#include "qv/python.hpp"

namespace qv {
namespace py = pybind11;

// The attribute `name` found along the type's MRO (its own dictionary first),
// as the host's attribute lookup finds it before calling any descriptor: a
// borrowed reference, or nullptr when no class has it. Never raises, never
// runs Python code; the host answers from its per-type method cache.
inline PyObject* type_lookup(PyTypeObject* type, py::handle name) { return _PyType_Lookup(type, name.ptr()); }

// The sign of an int (-1, 0 or 1), read from the int itself: no call, no
// error. `value` must be an int (a bool included).
inline int long_sign(py::handle value) { return _PyLong_Sign(value.ptr()); }

// The name the host gives a callable in its own call errors ("pkg.mod.Class()",
// "len()"), for an error that must read as the host's.
inline py::object function_text(py::handle callable) { return checked(_PyObject_FunctionStr(callable.ptr())); }

// The attribute `name` of `obj` without an AttributeError made and cleared
// when it is missing: 1 and a new reference in `*value` when found, 0 when
// missing, -1 with the host's error set when the lookup failed otherwise.
inline int optional_attr(py::handle obj, py::handle name, PyObject** value) {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(obj.ptr(), name.ptr(), value);
#else
  return _PyObject_LookupAttr(obj.ptr(), name.ptr(), value);
#endif
}

// Where the instance keeps the address of its dictionary (the slot may hold
// nullptr while none was made), or nullptr when its type keeps none.
inline PyObject** instance_dict_slot(py::handle obj) { return _PyObject_GetDictPtr(obj.ptr()); }

// Whether the host is ending: past its exit functions, it hands the GIL to no
// thread but the one finalising. Read without the GIL.
inline bool host_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// An empty dict with room for `size` keys, so filling it does not grow it.
inline py::dict presized_dict(Py_ssize_t size) {
  return py::reinterpret_steal<py::dict>(checked(_PyDict_NewPresized(size)).release());
}

// Resizes a bytes object only this code holds (refcount 1, not yet shared) in
// place. On failure the host frees it, sets `bytes` to nullptr and raises.
inline void resize_bytes(PyObject*& bytes, Py_ssize_t size) { checked_status(_PyBytes_Resize(&bytes, size)); }

// Sets the host's error from the C++ exception being handled, as pybind11
// does when one leaves a bound function: an error_already_set is restored, a
// pybind11 exception class or a registered translator gives its Python error,
// a standard exception its mapped one. Call only inside a `catch`. A thread
// the host is ending is passed on (native/qv/thread_end.hpp): it is the one
// thing this throws.
void set_error_from_current_exception();

// The C++ exception being handled as the host's error, ready to hand to
// Python code (an `__exit__`, a report) or to throw on. Call only inside a
// `catch`; a thread the host is ending is passed on.
py::error_already_set current_exception_as_error();

// The host's weak reference type, `weakref.ref` as the host made it: a module
// whose `ref` is this object hands out the host's own references.
inline py::handle weakref_type() { return reinterpret_cast<PyObject*>(&_PyWeakref_RefType); }

// A new float of the type `type` (float, or a subclass whose instances hold
// nothing but a float's value, such as numpy's float64) holding `value`,
// made without calling the type: its memory from the type's allocator, the
// value written into the host's float record.
inline py::object new_float(PyTypeObject* type, double value) {
  py::object made = checked(type->tp_alloc(type, 0));
  reinterpret_cast<PyFloatObject*>(made.ptr())->ob_fval = value;
  return made;
}

}  // namespace qv
