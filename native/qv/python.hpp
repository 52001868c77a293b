// Small helpers every module uses to speak to the host: raising exceptions with
// exact texts, names looked up at call time, the running engine environment and
// the few facts about Python numbers that the modules test for.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace qv {
namespace py = pybind11;

// Raise `exception_type(message)` with exactly that text.
[[noreturn]] void raise(py::handle exception_type, const std::string& message);

// Raise `exception_type()` without a message, as a bare `raise Type` does
// (`args` is empty), e.g. a failed `assert` or `NotImplementedError`.
[[noreturn]] void raise(py::handle exception_type);

// Raise an exception object that already exists (for instance one returned by
// a factory that marks it, such as the engine's patch_user_exc).
[[noreturn]] void raise_instance(py::handle exception);

// Re-raise the exception the calling Python code is handling, with its
// traceback, as a bare `raise` inside its `except` block would. With none being
// handled: RuntimeError "No active exception to reraise", as Python says it.
[[noreturn]] void reraise_handled_exception();

// `a == b` as Python evaluates it, then its truth: no identity shortcut (NaN is
// not equal to itself), and errors of the comparison or the truth test raise.
bool equals(py::handle a, py::handle b);

// `a == b` for enumeration members, as Python evaluates it, without running
// the enumeration's own `__eq__` where the answer is known: the same member is
// equal to itself, and two members of one enumeration class are different
// members (an alias is the same object). Anything else is asked `a == b`.
bool same_member(py::handle a, py::handle b);

// `bool(value)` as Python evaluates it (`if value:`); errors of the truth test raise.
bool is_true(py::handle value);

// `a, b, ... = value` with exactly `count` targets: the items of any iterable,
// with the host's ValueError or TypeError texts when they do not fit.
std::vector<py::object> unpack(py::handle value, size_t count);

// `int(value)` as Python evaluates it: "09" gives 9, 9.7 gives 9, NaN raises ValueError.
py::object to_int(py::handle value);

// The module `import <module>` binds: taken from sys.modules when it is there,
// else imported now.
py::object imported(const char* module);

// `module.name`, looked up now through sys.modules, for paths that are not
// hot and names given at run time. Where a caller or a test may replace the
// name on a path run per order, bar or holding, read it with
// `qv::global<"module", "name">()` (native/qv/names.hpp).
py::object lookup(const char* module, const char* name);

// What `from <module> import <name>` binds, found as the host finds it: the
// module's attribute; else the submodule `<module>.<name>`, imported now; else
// the host's ImportError ("cannot import name 'X' from 'pkg' (path)"). An
// error of an import on the way reaches the caller unchanged.
py::object from_import(const char* module, const char* name);

// `from <module> import <name> [as <as_name>]` in a module body: the name is
// found now as `from_import` finds it (an import error reaches the importer),
// bound in `target` under `as_name` (or `name`) and returned for the members
// that use it.
py::object import_from(py::module_& target, const char* module, const char* name, const char* as_name = nullptr);

// The engine's running environment, `Environment.get_instance()`.
py::object environment();

// True when `value` is a float (Python or numpy) holding NaN; false for
// integers, None and anything that is not a number. An error of the value's
// own `__float__` other than those `float_value` answers raises.
bool is_nan(py::handle value);

// `float(value)` as a double, or nothing where the host says the value has
// none: not a number (TypeError), too large for a float (OverflowError), a
// signalling NaN (ValueError). Any other error raises: an interrupt, a
// MemoryError, or what the value's own `__float__` raised.
std::optional<double> float_value(py::handle value);

// A Python float NaN.
py::object nan();

// Whether the host runs `assert` statements (not under -O / PYTHONOPTIMIZE).
bool assertions_enabled();

// `getattr(obj, name, fallback)` as the host evaluates it: only a missing
// attribute (AttributeError) gives `fallback`; any other error of the lookup,
// such as a property that fails, raises.
py::object getattr_or(py::handle obj, const char* name, py::handle fallback);
// The same with the name given as a Python object (a name a caller passed in).
py::object getattr_or(py::handle obj, py::handle name, py::handle fallback);

// `hasattr(obj, name)` as the host evaluates it: only a missing attribute
// (AttributeError) answers false; any other error of the lookup, an interrupt
// raised by a property included, raises. (pybind11's `py::hasattr` answers
// false for every error.)
bool has_attr(py::handle obj, const char* name);

// `math.isnan(value) or math.isinf(value)`: the value is taken as a float the
// way the math module takes it, so what is not a number raises TypeError.
bool is_nan_or_inf(py::handle value);

// The interned text `text`, made on the first call and kept for the life of
// the process. For a name known when the code is written use
// `qv::name<"_data">()` (native/qv/names.hpp), made once per site; this form
// is for names known only at run time (tables of fields), where it answers
// from a small table keyed by the text's address.
py::handle interned(const char* text);

// What a call of the host's C API returned as a new reference: the object, or
// the host's pending error raised when it returned nothing.
inline py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// What a call of the host's C API returned as a status (`PyDict_SetItem`,
// `PyObject_IsTrue`, `PySequence_Size`, ...): the value itself, or the host's
// pending error raised when it is negative, as those calls say a failure.
//   qv::checked_status(PyDict_SetItem(dict, key, value));
//   const bool yes = qv::checked_status(PyObject_IsTrue(value)) == 1;
template <typename Status>
  requires std::is_integral_v<Status>
inline Status checked_status(Status status) {
  if (status < 0) throw py::error_already_set();
  return status;
}

// `obj.<text>` for a name known only at run time, to read or to assign
// (fields known when the code is written: `qv::get`/`qv::set`):
//   py::object value = qv::attr(self, entry.field);
inline auto attr(py::handle obj, const char* text) { return obj.attr(interned(text)); }

}  // namespace qv
