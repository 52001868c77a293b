// An exception made "the one being handled" for a while, as inside `except`.
//
// Code called meanwhile sees it as the host's `except` block would show it: a
// logger taking the traceback, `traceback.format_exc()`, and an exception
// raised meanwhile, which the host chains to it (`__context__`), as `raise`
// inside `except` does. The previous one is restored on leaving.
//
//   {
//     qv::HandlingException handling(caught.value());
//     qv::raise(trade_exception, text);   // chained to `caught`
//   }
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

class HandlingException {
 public:
  explicit HandlingException(py::handle exception) : saved_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exception.ptr());
  }
  ~HandlingException() {
    PyErr_SetHandledException(saved_);
    Py_XDECREF(saved_);
  }
  HandlingException(const HandlingException&) = delete;
  HandlingException& operator=(const HandlingException&) = delete;

 private:
  PyObject* saved_;
};

}  // namespace qv
