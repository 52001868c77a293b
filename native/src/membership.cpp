#include "qv/membership.hpp"

namespace qv {

Membership::Membership(py::handle container) : container_(py::reinterpret_borrow<py::object>(container)) {
  PyObject* c = container.ptr();
  if (!PyList_CheckExact(c) && !PyTuple_CheckExact(c)) return;
  // A copy of the members first: hashing one may run the host's code, which may change the list.
  py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(c));
  if (!items) throw py::error_already_set();
  py::object members = py::reinterpret_steal<py::object>(PySet_New(nullptr));
  if (!members) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
    PyObject* member = PyTuple_GET_ITEM(items.ptr(), i);
    if (PySet_Add(members.ptr(), member) == 0) continue;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // unhashable: compared one by one
    unhashable_.push_back(py::reinterpret_borrow<py::object>(member));
  }
  members_ = std::move(members);
}

bool Membership::holds(py::handle item) const {
  if (members_) {
    const int found = PySet_Contains(members_.ptr(), item.ptr());
    if (found == 1) return true;
    if (found == 0) {
      for (const py::object& member : unhashable_) {
        const int equal = PyObject_RichCompareBool(member.ptr(), item.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal == 1) return true;
      }
      return false;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // an item that cannot be hashed is looked for as `in` looks
  }
  const int found = PySequence_Contains(container_.ptr(), item.ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace qv
