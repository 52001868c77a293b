#include "qv/membership.hpp"

#include "qv/python.hpp"

namespace qv {

Membership::Membership(py::handle container) : container_(py::reinterpret_borrow<py::object>(container)) {
  PyObject* c = container.ptr();
  if (!PyList_CheckExact(c) && !PyTuple_CheckExact(c)) return;
  // A copy of the members first: hashing one may run the host's code, which may change the list.
  py::object items = checked(PySequence_Tuple(c));
  py::object members = checked(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.ptr()); ++i) {
    PyObject* member = PyTuple_GET_ITEM(items.ptr(), i);
    if (PySet_Add(members.ptr(), member) == 0) continue;
    // by hand: a TypeError is the answer "unhashable"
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
        if (checked_status(PyObject_RichCompareBool(member.ptr(), item.ptr(), Py_EQ)) == 1) return true;
      }
      return false;
    }
    // by hand: a TypeError is the answer "unhashable"
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // an item that cannot be hashed is looked for as `in` looks
  }
  return checked_status(PySequence_Contains(container_.ptr(), item.ptr())) == 1;
}

}  // namespace qv
