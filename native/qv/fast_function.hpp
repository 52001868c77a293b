// Functions the host calls without pybind11's overload dispatcher.
//
// pybind11 wraps every C++ function in a record that is tried overload by
// overload, converting each argument through the type casters and building a
// tuple and a dictionary per call. The system's methods and property getters
// take plain Python objects, so none of that is needed: a `FastFunction` is a
// callable of the host's vector-call protocol that binds its arguments to
// named parameters (positional, keyword, trailing defaults, with the host's
// error texts) and calls the C++ body with borrowed handles.
//
// It behaves as a Python function where the host looks: stored in a class it
// is a method (the interpreter calls it with `self` first, without making a
// bound method), it carries `__name__`, `__qualname__`, `__module__` and
// `__doc__`, and `property`, `classmethod`, `staticmethod` and decorators
// take it like any function. `inspect.signature` (and `help()`) read its
// parameters from `__signature__`, made from its body's parameter list on the
// first read (native/qv/shown_signature.hpp).
//
//   py::object f = qv::make_fast_function(
//       [](py::handle self, py::handle trade) -> py::object { ... },
//       {"apply_trade", "EquityHolding.apply_trade", "quorvel.mod.stock...", nullptr},
//       {{"self"}, {"trade"}});
//
// `ClassBuilder` makes every method and property this way when the body takes
// only `py::object` or `py::handle` parameters (native/qv/class_builder.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/host_internals.hpp"
#include "qv/parameters.hpp"
#include "qv/shown_signature.hpp"

namespace qv {
namespace py = pybind11;

// The names a fast function shows.
struct FastFunctionInfo {
  std::string name;
  std::string qualname;
  py::object module;  // the module's name, or None
  py::object doc;     // the docstring, or None
};

// The parameters of a call, bound as the host binds a Python `def`.
class Signature {
 public:
  Signature(std::string function, std::vector<Parameter> parameters);

  // Fills `values` (one borrowed reference per parameter) from a vector
  // call. Returns false with the host's TypeError set when the call does not
  // fit.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const;

  size_t size() const { return parameters_.size(); }
  const std::vector<Parameter>& parameters() const { return parameters_; }

  // The call's values, one per parameter: the arguments themselves when every
  // parameter was given by position, else `values` filled by `bind`; nullptr
  // with the host's TypeError set when the call does not fit.
  PyObject* const* values_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const {
    if (kwnames == nullptr && static_cast<size_t>(PyVectorcall_NARGS(nargs)) == parameters_.size()) return args;
    return bind(args, nargs, kwnames, values) ? values : nullptr;
  }

 private:
  bool bind_keywords(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** values) const;
  // Raises the host's error for a call that does not fit, with its texts.
  void fail(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;

  std::string function_;
  std::vector<Parameter> parameters_;
  std::vector<PyObject*> names_;  // interned parameter names
  size_t required_ = 0;           // parameters before the first default
};

// The body of a fast function: the C++ side of one call.
class FastBody {
 public:
  virtual ~FastBody() = default;
  // A new reference, or nullptr with a Python error set. Throws only when the
  // host ends the thread (native/qv/thread_end.hpp): no frame a host call runs
  // under is noexcept.
  virtual PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) = 0;

  // The parameters the function shows to `inspect`; nullopt: none known (its
  // `__signature__` is then missing, as for a callable the host cannot read).
  virtual std::optional<ShownParameters> shown_parameters() const { return std::nullopt; }

  // For a getter that only returns one field of its instance
  // (`ClassBuilder::def_field_property`): that field's interned name. A read
  // from C++ may then take the field from where the instance's class keeps it.
  PyObject* returned_field = nullptr;
};

// A fast function calling `body`. It is kept alive by the objects that hold it.
py::object make_fast_function(std::unique_ptr<FastBody> body, FastFunctionInfo info);

// A fast function calling `target` with the arguments as given and showing
// `parameters`: a pybind11 function cannot carry a signature of its own.
py::object forwarding_function(py::object target, FastFunctionInfo info, ShownParameters parameters);

// The body of a fast function made by any module of the system (they share
// one layout), for callers that hold the function and call it directly.
FastBody* fast_function_body(PyObject* function);

namespace detail {

template <typename T>
inline constexpr bool is_handle_parameter_v =
    std::is_same_v<std::decay_t<T>, py::object> || std::is_same_v<std::decay_t<T>, py::handle>;

template <typename T>
struct call_traits : call_traits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct call_traits<R (*)(A...)> {
  using result = R;
  using parameters = std::tuple<A...>;
  static constexpr bool handles_only = (is_handle_parameter_v<A> && ...);
};
template <typename C, typename R, typename... A>
struct call_traits<R (C::*)(A...) const> : call_traits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct call_traits<R (C::*)(A...)> : call_traits<R (*)(A...)> {};

template <typename F, typename = void>
struct has_call_traits : std::false_type {};
template <typename F>
struct has_call_traits<F, std::void_t<typename call_traits<std::decay_t<F>>::parameters>> : std::true_type {};

// By value: a body taking `const py::object&` binds to the temporary.
template <typename T>
std::decay_t<T> as_parameter(PyObject* value) {
  if constexpr (std::is_same_v<std::decay_t<T>, py::handle>)
    return py::handle(value);
  else
    return py::reinterpret_borrow<py::object>(value);
}

template <typename R>
PyObject* as_result(R&& result) {
  if constexpr (std::is_same_v<std::decay_t<R>, py::handle>)
    return py::handle(result).inc_ref().ptr();
  else if constexpr (std::is_base_of_v<py::object, std::decay_t<R>>)
    return result.release().ptr();
  else if constexpr (std::is_convertible_v<R, py::object>)  // an attribute or item accessor
    return py::object(std::forward<R>(result)).release().ptr();
  else
    return py::cast(std::forward<R>(result)).release().ptr();
}

template <typename F>
class Body final : public FastBody {
 public:
  using traits = call_traits<std::decay_t<F>>;
  static constexpr size_t arity = std::tuple_size_v<typename traits::parameters>;

  Body(F f, Signature signature) : f_(std::move(f)), signature_(std::move(signature)) {}

  std::optional<ShownParameters> shown_parameters() const override {
    return qv::shown_parameters(signature_.parameters());
  }

  PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) override {
    // Every parameter given by position (a method called with all its
    // arguments, a property's getter): the arguments are the values.
    PyObject* values[arity == 0 ? 1 : arity];
    PyObject* const* bound = signature_.values_of(args, nargs, kwnames, values);
    if (bound == nullptr) return nullptr;
    try {
      return invoke(bound, std::make_index_sequence<arity>{});
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }

 private:

  template <size_t... I>
  PyObject* invoke(PyObject* const* values, std::index_sequence<I...>) {
    using result = typename traits::result;
    if constexpr (std::is_void_v<result>) {
      f_(as_parameter<std::tuple_element_t<I, typename traits::parameters>>(values[I])...);
      Py_RETURN_NONE;
    } else {
      return as_result(f_(as_parameter<std::tuple_element_t<I, typename traits::parameters>>(values[I])...));
    }
  }

  F f_;
  Signature signature_;
};

}  // namespace detail

// Whether `F` can be a fast function: a callable with one plain call operator
// whose parameters are all `py::object` or `py::handle`.
template <typename F>
constexpr bool fast_callable() {
  if constexpr (detail::has_call_traits<F>::value)
    return detail::call_traits<std::decay_t<F>>::handles_only;
  else
    return false;
}

// A fast function over the C++ callable `f`, whose parameters are named by
// `parameters` in order.
template <typename F>
py::object make_fast_function(F&& f, FastFunctionInfo info, std::vector<Parameter> parameters) {
  static_assert(fast_callable<F>(), "fast functions take py::object or py::handle parameters");
  Signature signature(info.qualname, std::move(parameters));
  auto body = std::make_unique<detail::Body<std::decay_t<F>>>(std::forward<F>(f), std::move(signature));
  return make_fast_function(std::move(body), std::move(info));
}

}  // namespace qv
