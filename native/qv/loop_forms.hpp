// Loop forms: a method that an account calls on each of its holdings in one
// loop, with the same arguments for all, may do part of its work once per
// loop instead of once per holding.
//
// A holding's `update_last_price(event)` asks the engine for its environment,
// reads the price board and works out from the event which price to take,
// then reads one price for itself. Called on a thousand holdings, the first
// three steps give the same answer a thousand times. The method is therefore
// made of two halves, `prepare` (what every call of the loop shares, from the
// call's arguments) and `step` (the rest, for one holding), and is itself
// `step(self, prepare(args))`, so it behaves as one method wherever it is
// called. The class records the pair with its method:
//
//   cls.def_loop_method("update_last_price",
//       [](py::object event) { return price_refresh(event); },                  // prepare
//       [](py::handle self, py::handle refresh) { refresh_price(self, refresh); },  // step
//       py::arg("self"), py::arg("event") = py::none());
//
// and a loop over holdings calls it through a `qv::LoopCall`:
//
//   qv::LoopCall<"update_last_price"> refresh({event.ptr()});
//   for (py::handle holding : holdings) refresh(holding);
//
// For a holding whose class finds our recorded method under that name (not a
// subclass's or a replacement, not an attribute of the instance), the loop
// prepares once, at the first such holding, and steps for each; any other
// holding is called the usual way, `holding.update_last_price(event)`.
//
// Only for methods whose prepared part cannot change while the loop runs: the
// holdings' own steps must not alter what `prepare` read.
#pragma once
#include <pybind11/pybind11.h>

#include <algorithm>
#include <initializer_list>
#include <tuple>
#include <utility>
#include <vector>

#include "qv/fast_function.hpp"
#include "qv/names.hpp"

namespace qv {
namespace py = pybind11;

// The two halves of a method with a loop form (shared by every module of the
// system: a holding's module records it, an account's module calls it).
class LoopForm {
 public:
  virtual ~LoopForm() = default;
  // What every call with these arguments (without `self`) shares: a new
  // reference, or nullptr with a Python error set. Throws only when the host
  // ends the thread (native/qv/thread_end.hpp), as a fast function's body.
  virtual PyObject* prepare(PyObject* const* args, Py_ssize_t nargs) = 0;
  // The method's effect on `self`, given what `prepare` returned: 0, or -1
  // with a Python error set; throws as `prepare` does.
  virtual int step(PyObject* self, PyObject* prepared) = 0;
};

// Records `form` as the loop form of the fast function `method` (for the life
// of the process; `method` owns `form`, and the registry keeps `method`).
void note_loop_form(py::handle method, LoopForm* form);

namespace detail {

// The loop form recorded for `method`, or nullptr (read when a class's
// attribute is looked up anew).
LoopForm* loop_form_of(PyObject* method);

// The two halves over C++ callables: `prepare` takes the method's arguments
// after `self` (each a py::object or py::handle) and returns a Python object,
// `step` takes `self` and that object.
template <typename Prepare, typename Step>
class LoopFormOf final : public LoopForm {
 public:
  static constexpr size_t arity = std::tuple_size_v<typename call_traits<std::decay_t<Prepare>>::parameters>;

  LoopFormOf(Prepare prepare, Step step) : prepare_(std::move(prepare)), step_(std::move(step)) {}

  PyObject* prepare(PyObject* const* args, Py_ssize_t nargs) override {
    if (static_cast<size_t>(PyVectorcall_NARGS(nargs)) != arity) {
      PyErr_SetString(PyExc_TypeError, "a loop form is prepared with every argument of its method");
      return nullptr;
    }
    try {
      return prepare_with(args, std::make_index_sequence<arity>{});
    } catch (...) {
      set_error_from_current_exception();
      return nullptr;
    }
  }

  int step(PyObject* self, PyObject* prepared) override {
    try {
      step_(py::handle(self), py::handle(prepared));
      return 0;
    } catch (...) {
      set_error_from_current_exception();
      return -1;
    }
  }

 private:
  template <size_t... I>
  PyObject* prepare_with(PyObject* const* args, std::index_sequence<I...>) {
    using parameters = typename call_traits<std::decay_t<Prepare>>::parameters;
    return as_result(prepare_(as_parameter<std::tuple_element_t<I, parameters>>(args[I])...));
  }

  Prepare prepare_;
  Step step_;
};

// The method itself: its arguments bound as any fast function binds them,
// then `step(self, prepare(args...))`; it returns None.
template <typename Prepare, typename Step>
class LoopMethodBody final : public FastBody {
 public:
  static constexpr size_t arity = 1 + LoopFormOf<Prepare, Step>::arity;

  LoopMethodBody(Prepare prepare, Step step, Signature signature)
      : form_(std::move(prepare), std::move(step)), signature_(std::move(signature)) {}

  LoopForm* form() { return &form_; }

  std::optional<ShownParameters> shown_parameters() const override {
    return qv::shown_parameters(signature_.parameters());
  }

  PyObject* call(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) override {
    PyObject* values[arity];
    PyObject* const* bound = signature_.values_of(args, nargs, kwnames, values);
    if (bound == nullptr) return nullptr;
    PyObject* prepared = form_.prepare(bound + 1, static_cast<Py_ssize_t>(arity - 1));
    if (prepared == nullptr) return nullptr;
    const int failed = form_.step(bound[0], prepared);
    Py_DECREF(prepared);
    if (failed != 0) return nullptr;
    Py_RETURN_NONE;
  }

 private:
  LoopFormOf<Prepare, Step> form_;
  Signature signature_;
};

}  // namespace detail

// Calls the method `text` on each object of a loop with the same arguments.
// The arguments are borrowed: the caller keeps them alive during the loop.
template <Text text>
class LoopCall {
 public:
  LoopCall(std::initializer_list<PyObject*> args) : argv_(1 + args.size()) {
    std::copy(args.begin(), args.end(), argv_.begin() + 1);
  }

  void operator()(py::handle obj) {
    const detail::FieldPlace& place = detail::field_place<text>(Py_TYPE(obj.ptr()));
    if (place.loop_form != nullptr && !detail::instance_holds(place.dict_offset, obj, name<text>().ptr())) {
      if (place.loop_form != prepared_for_) {
        // Taken before `prepare` runs, which may read through other places.
        LoopForm* form = place.loop_form;
        prepared_ = checked(form->prepare(argv_.data() + 1, static_cast<Py_ssize_t>(argv_.size() - 1)));
        prepared_for_ = form;
      }
      if (prepared_for_->step(obj.ptr(), prepared_.ptr()) != 0) throw py::error_already_set();
      return;
    }
    argv_[0] = obj.ptr();
    detail::call_named(detail::named_field<text>(), argv_.data(), argv_.size());
  }

 private:
  std::vector<PyObject*> argv_;  // the object in front, then the arguments
  py::object prepared_;
  LoopForm* prepared_for_ = nullptr;
};

}  // namespace qv
