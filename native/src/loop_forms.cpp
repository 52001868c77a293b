#include "qv/loop_forms.hpp"

namespace qv {

namespace {

// From each method with a loop form to a capsule holding the form.
PyObject* loop_forms() {
  static PyObject* const registry = detail::interpreter_registry(name<"quorvel.loop_forms">());
  return registry;
}

constexpr const char* kCapsuleName = "quorvel.loop_form";

}  // namespace

void note_loop_form(py::handle method, LoopForm* form) {
  py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(form, kCapsuleName, nullptr));
  if (!capsule || PyDict_SetItem(loop_forms(), method.ptr(), capsule.ptr()) != 0) throw py::error_already_set();
}

namespace detail {

LoopForm* loop_form_of(PyObject* method) {
  PyObject* capsule = PyDict_GetItemWithError(loop_forms(), method);  // borrowed
  if (capsule == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  void* form = PyCapsule_GetPointer(capsule, kCapsuleName);
  if (form == nullptr) PyErr_Clear();
  return static_cast<LoopForm*>(form);
}

}  // namespace detail

}  // namespace qv
