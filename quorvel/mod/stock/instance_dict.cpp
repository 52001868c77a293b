#include "instance_dict.hpp"

#include "qv/host_internals.hpp"

namespace instance_dict::detail {

py::object make_blank(Names names) {
  py::dict blank;
  for (PyObject* name : names) blank[name] = py::none();
  return blank;
}

namespace {

// Where a new instance keeps its dictionary: a slot holding none yet, or an
// empty one that nothing else holds. Null for any other instance. (Reading the
// slot makes the dictionary from values the host may keep inline, as reading
// `__dict__` would.)
PyObject** new_instance_dict_slot(py::handle obj) {
  PyObject** slot = qv::instance_dict_slot(obj);
  if (slot != nullptr && (*slot == nullptr || (PyDict_GET_SIZE(*slot) == 0 && Py_REFCNT(*slot) == 1))) return slot;
  return nullptr;
}

}  // namespace

void store(py::handle obj, Names names, Values values, py::handle blank) {
  // An instance initialised again, or a field assigned later, keeps the
  // dictionary and what else it holds.
  if (new_instance_dict_slot(obj) == nullptr) {
    set_attributes(obj, names, values);
    return;
  }
  // A new instance's dictionary is made whole from the blank one, in the same
  // order, which costs less than adding each name.
  py::object filled = qv::checked(PyDict_Copy(blank.ptr()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (values[i].is_none()) continue;  // the blank holds None already
    qv::checked_status(PyDict_SetItem(filled.ptr(), names[i], values[i].ptr()));
  }
  // Asked again: making the copy may have run a collection, and with it code
  // that gave the instance attributes.
  PyObject** slot = new_instance_dict_slot(obj);
  if (slot == nullptr) {
    set_attributes(obj, names, values);
    return;
  }
  Py_XSETREF(*slot, filled.release().ptr());
}

void set_attributes(py::handle obj, Names names, Values values) {
  for (size_t i = 0; i < names.size(); ++i)
    qv::checked_status(PyObject_SetAttr(obj.ptr(), names[i], values[i].ptr()));
}

}  // namespace instance_dict::detail
