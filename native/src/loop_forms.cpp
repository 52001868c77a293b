#include "qv/loop_forms.hpp"

namespace qv {

namespace {

// From each method with a loop form to a capsule holding the form.
PyObject* loop_forms() { return detail::kept_registry<"quorvel.loop_forms">(); }

constexpr const char* kCapsuleName = "quorvel.loop_form";

}  // namespace

void note_loop_form(py::handle method, LoopForm* form) {
  py::object capsule = checked(PyCapsule_New(form, kCapsuleName, nullptr));
  checked_status(PyDict_SetItem(loop_forms(), method.ptr(), capsule.ptr()));
}

namespace detail {

LoopForm* loop_form_of(PyObject* method) {
  PyObject* capsule = PyDict_GetItemWithError(loop_forms(), method);  // borrowed
  if (capsule == nullptr) {  // by hand: no loop form: a miss, or a method the table cannot look up
    PyErr_Clear();
    return nullptr;
  }
  void* form = PyCapsule_GetPointer(capsule, kCapsuleName);
  if (form == nullptr) PyErr_Clear();  // by hand: a capsule of another name is no loop form
  return static_cast<LoopForm*>(form);
}

}  // namespace detail

}  // namespace qv
