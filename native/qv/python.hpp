// Small helpers every module uses to speak to the host: raising exceptions with
// exact texts, names looked up at call time, the running engine environment and
// the few facts about Python numbers that the modules test for.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace qv {
namespace py = pybind11;

// Raise `exception_type(message)` with exactly that text.
[[noreturn]] void raise(py::handle exception_type, const std::string& message);

// Raise an exception object that already exists (for instance one returned by
// a factory that marks it, such as the engine's patch_user_exc).
[[noreturn]] void raise_instance(py::handle exception);

// `module.name`, looked up now. Use it wherever a caller or a test may replace
// the name (clock, sleep, loggers, sibling modules' functions): the lookup goes
// through sys.modules and the module's dictionary on every call.
py::object lookup(const char* module, const char* name);

// The engine's running environment, `Environment.get_instance()`.
py::object environment();

// True when `value` is a float (Python or numpy) holding NaN; false for
// integers, None and anything that is not a number.
bool is_nan(py::handle value);

// A Python float NaN.
py::object nan();

// Python's `a == b` taken for its truth, as an `if` would take it (no identity
// shortcut: an object that is not equal to itself is not equal).
bool equal(py::handle a, py::handle b);

// `text` as an interned str, made once per distinct text and kept for the life
// of the process. Attribute access with it (`obj.attr(qv::name("x"))`) skips
// building and hashing a new str on every call, which counts in hot paths.
py::handle name(const char* text);

// `obj.<text>` by interned name, to read or to assign:
//   py::object cash = qv::attr(self, "_cash");
//   qv::attr(self, "_cash") = cash;
inline auto attr(py::handle obj, const char* text) { return obj.attr(name(text)); }

// Python's `bool(value)`.
bool truth(py::handle value);

}  // namespace qv
