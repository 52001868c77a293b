#include "qv/names.hpp"

#include <structmember.h>

namespace qv {

namespace detail {

Py_ssize_t find_field(FieldPlace& place, PyTypeObject* type, PyObject* name) {
  // The lookup gives the type a version tag (when it can have one) that the
  // place is then checked against.
  PyObject* found = _PyType_Lookup(type, name);  // borrowed, no error raised
  Py_ssize_t offset = 0;
  if (found != nullptr && Py_IS_TYPE(found, &PyMemberDescr_Type)) {
    auto* member = reinterpret_cast<PyMemberDescrObject*>(found);
    const PyMemberDef* def = member->d_member;
    // A writable object slot of a class this type derives from (`__slots__`).
    if (def->type == T_OBJECT_EX && !(def->flags & READONLY) && PyType_IsSubtype(type, PyDescr_TYPE(found)))
      offset = def->offset;
  }
  place.type = type;
  place.version = type->tp_version_tag;
  place.offset = offset;
  return offset;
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
