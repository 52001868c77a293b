// Objects kept for the life of the process: a class, a module's dictionary, a
// bound method looked up once and used on every call.
//
//   const py::object& dumps = qv::kept_for_process([] { return qv::lookup("json", "dumps"); });
//
// Made on the first call under the interpreter lock, once even when threads
// race to it (pybind11's gil_safe_call_once_and_store), and never released:
// a function-local `static py::object` would be released by the C++ runtime at
// exit, after the interpreter is gone, and crash there.
#pragma once
#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace qv {
namespace py = pybind11;

// What `make()` returns, made on the first call of this site and kept. Each
// lambda is a type of its own, so each site written with one keeps its own
// object; a function pointer or a named functor would share one store between
// sites, so only lambdas (class types) are taken.
template <typename Make>
const py::object& kept_for_process(Make&& make) {
  static_assert(std::is_class_v<std::remove_cvref_t<Make>>, "write the maker as a lambda at the site");
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
  return store.call_once_and_store_result([&] { return py::object(std::forward<Make>(make)()); }).get_stored();
}

}  // namespace qv
