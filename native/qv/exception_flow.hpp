// Exceptions passed on as the host passes them: `raise New(text) from cause`
// and a `with` block around C++ work.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

#include "qv/thread_end.hpp"

namespace qv {
namespace py = pybind11;

// `raise exception_type(message) from cause`: the new error keeps the caught
// one as its `__cause__` (and shows it first in a traceback).
[[noreturn]] void raise_from(py::handle exception_type, const std::string& message, py::error_already_set& cause);

namespace detail {
// __enter__'s answer: what `as` binds.
py::object enter_context(py::handle manager);
// __exit__ with the body's error: its type, value and traceback (None when
// the error has none yet). True when the manager swallowed the error.
bool exit_context_with(py::handle manager, py::error_already_set& error);
void exit_context(py::handle manager);
}  // namespace detail

// `with manager as entered: return body(entered)`, or `with manager: return
// body()` for a body that takes nothing. A Python error of the body reaches
// __exit__ as the host hands it over, and leaves the block unchanged unless
// __exit__ answers true (then the result is None). A C++ error of the body
// leaves through __exit__(None, None, None), so the manager is released
// either way. A thread the host ends inside the body leaves without __exit__,
// as the host's own `with` does: no Python code runs in it any more.
template <typename Body>
py::object with_context(py::handle manager, Body&& body) {
  py::object entered = detail::enter_context(manager);
  py::object result;
  try {
    if constexpr (std::is_invocable_v<Body&&, py::object>)
      result = std::forward<Body>(body)(std::move(entered));
    else
      result = std::forward<Body>(body)();
  } catch (py::error_already_set& error) {
    if (!detail::exit_context_with(manager, error)) throw;
    return py::none();
  } catch (ThreadEnd&) {
    on_thread_end();  // no __exit__ through a host that is gone
  } catch (...) {
    detail::exit_context(manager);
    throw;
  }
  detail::exit_context(manager);
  return result;
}

}  // namespace qv
