// Names made once: attribute names, dictionary keys and module globals read on
// every bar, order or holding.
//
// `obj.attr("_cash")` builds a new `str` from the text on every call (decode,
// hash, compare), which costs more than the attribute read itself. A name
// written as `qv::name<"_cash">()` is interned on its first use and kept in a
// static, so later reads pass the same object and hit the host's caches:
//
//   py::object cash = self.attr(qv::name<"_cash">());
//   self.attr(qv::name<"_cash">()) = cash;
//   py::object row = state[qv::name<"quantity">()];
//
// Module globals that callers or tests may replace are read from the module's
// namespace dictionary, held once, at every call; replacing the name on the
// module is seen at the next call:
//
//   py::object env_class = qv::global<"tvquant.environment", "Environment">();
#pragma once
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

#include "qv/python.hpp"

namespace qv {
namespace py = pybind11;

// A text usable as a template argument: qv::name<"_cash">().
template <size_t N>
struct Text {
  char chars[N];
  constexpr Text(const char (&text)[N]) { std::copy_n(text, N, chars); }
};

// The interned name `text`, made on the first call and kept for the process.
template <Text text>
py::handle name() {
  static const py::handle made = interned(text.chars);
  return made;
}

// `obj.<text>` as a new reference, by interned name.
template <Text text>
py::object get(py::handle obj) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name<text>().ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(value);
}

// `obj.<text> = value`, by interned name.
template <Text text>
void set(py::handle obj, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name<text>().ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The namespace dictionary of the module `module` (imported when it is not
// loaded yet). Kept for the life of the process.
py::handle module_dict(const char* module);

// `module.name` read from the module's namespace dictionary; a missing name
// raises the host's AttributeError ("module 'm' has no attribute 'n'").
py::object module_global(py::handle dict, py::handle name, const char* module);

// `module.name`, read now from the module's dictionary held once.
template <Text module, Text text>
py::object global() {
  static const py::handle dict = module_dict(module.chars);
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), name<text>().ptr());
  if (value != nullptr) return py::reinterpret_borrow<py::object>(value);
  return module_global(dict, name<text>(), module.chars);
}

// `obj.<text>(args...)`: a method called by interned name, without a bound
// method made on the way when the host can avoid it.
template <Text text, typename... Args>
py::object call_method(py::handle obj, Args&&... args) {
  PyObject* argv[] = {obj.ptr(), py::handle(args).ptr()...};
  PyObject* result = PyObject_VectorcallMethod(name<text>().ptr(), argv,
                                               (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// `callable(args...)` through the host's vector call.
template <typename... Args>
py::object call(py::handle callable, Args&&... args) {
  PyObject* argv[] = {nullptr, py::handle(args).ptr()...};
  PyObject* result =
      PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

}  // namespace qv
