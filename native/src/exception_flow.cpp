#include "qv/exception_flow.hpp"

#include "qv/names.hpp"

namespace qv {

void raise_from(py::handle exception_type, const std::string& message, py::error_already_set& cause) {
  py::object error = py::reinterpret_borrow<py::object>(exception_type)(message);
  // As `from` inside the handler: the caught error is the cause and the
  // context, and the context is not shown (setting a cause says so).
  PyException_SetContext(error.ptr(), cause.value().inc_ref().ptr());
  PyException_SetCause(error.ptr(), cause.value().inc_ref().ptr());
  PyErr_SetObject(exception_type.ptr(), error.ptr());
  throw py::error_already_set();
}

namespace detail {

py::object enter_context(py::handle manager) { return call_method<"__enter__">(manager); }

bool exit_context_with(py::handle manager, py::error_already_set& error) {
  // The caught error's parts, each None when missing: a traceback is attached
  // only once the error has passed through a Python frame.
  py::object type = error.type() ? py::object(error.type()) : py::none();
  py::object value = error.value() ? py::object(error.value()) : py::none();
  py::object trace = error.trace() ? py::object(error.trace()) : py::none();
  const int swallowed = checked_status(PyObject_IsTrue(call_method<"__exit__">(manager, type, value, trace).ptr()));
  return swallowed == 1;
}

void exit_context(py::handle manager) {
  py::object none = py::none();
  call_method<"__exit__">(manager, none, none, none);
}

}  // namespace detail
}  // namespace qv
