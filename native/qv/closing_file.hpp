// `with file:` for a file object opened through the host: the file is closed
// whether the work on it returns or raises.
//
//   py::object text = qv::closing_file(qv::lookup("builtins", "open")(path, "r"),
//                                      [](py::handle file) { return qv::call_method<"read">(file); });
//
// A failing close is handled as the host's `with` handles it: after a use that
// returned, its error is raised; after a use that raised, `close` runs while
// the use's error is the one being handled, so a close error leaves chained to
// it (`__context__`), as an error raised in `__exit__` is. A C++ error of the
// use (not yet the host's) closes the file told of no error; a thread the host
// ends during the use leaves it open, as the host's `with` does.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/handling_exception.hpp"
#include "qv/names.hpp"
#include "qv/thread_end.hpp"

namespace qv {
namespace py = pybind11;

template <typename Use>
py::object closing_file(py::object file, Use&& use) {
  py::object result;
  try {
    result = use(py::handle(file));
  } catch (py::error_already_set& error) {
    {
      HandlingException handling(error.value());
      call_method<"close">(file);
    }
    throw;
  } catch (ThreadEnd&) {
    on_thread_end();  // nothing is closed through a host that is gone
  } catch (...) {
    call_method<"close">(file);
    throw;
  }
  call_method<"close">(file);
  return result;
}

}  // namespace qv
