// Drives the shared helpers as the deliverables use them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>
#include <vector>

#include "qv/atomic_file.hpp"
#include "qv/class_builder.hpp"
#include "qv/datetime_text.hpp"
#include "qv/module.hpp"
#include "qv/function_wrapper.hpp"
#include "qv/membership.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

// A decorator whose wrapper counts its calls in its own __dict__.
py::object counted(py::object func) {
  // The wrapper forwards every positional and keyword argument unchanged and returns func's
  // result; the lambda holds its own reference to func.
  py::object wrapper = qv::make_function_wrapper([func](py::args args, py::kwargs kwargs) -> py::object {
    return func(*args, **kwargs);
  });
  // functools.update_wrapper copies __name__, __doc__, __qualname__ and the like onto the wrapper,
  // merges func's __dict__ into the wrapper's, and sets __wrapped__ to func.
  qv::lookup("functools", "update_wrapper")(wrapper, func);
  return wrapper;
}

// Squares in C++, returned as a pandas frame indexed by the inputs.
py::object squares_frame(const std::vector<double>& values) {
  // One entry per input; the unchecked view skips bounds checks, which holds because i stays below
  // values.size(). For values [1.5, -2] the column is [2.25, 4.0] and the index [1.5, -2.0].
  py::array_t<double> squares(static_cast<py::ssize_t>(values.size()));
  auto out = squares.mutable_unchecked<1>();
  for (size_t i = 0; i < values.size(); ++i) out(static_cast<py::ssize_t>(i)) = values[i] * values[i];
  py::dict columns;
  columns["square"] = squares;
  return qv::lookup("pandas", "DataFrame")(columns, py::arg("index") = py::cast(values));
}

}  // namespace

void add_number_probes(py::module_& m);  // probe_numbers.cpp
void add_state_probes(py::module_& m);   // probe_state.cpp
void add_fast_probes(py::module_& m);    // probe_fast.cpp
void add_call_probes(py::module_& m);    // probe_calls.cpp
void add_file_probes(py::module_& m);    // probe_files.cpp

QV_MODULE(_qv_probe, m) {
  add_number_probes(m);
  add_state_probes(m);
  add_fast_probes(m);
  add_call_probes(m);
  add_file_probes(m);
  m.def("counted", &counted, py::arg("func"));
  m.def("squares_frame", &squares_frame, py::arg("values"));
  m.def("fail_with", [](const std::string& text) { qv::raise(PyExc_ValueError, text); }, py::arg("text"));
  m.def("is_nan", [](py::object value) { return qv::is_nan(value); }, py::arg("value"));
  // float(value), or None where the value has no float.
  m.def("float_value", [](py::object value) -> py::object {
    const std::optional<double> number = qv::float_value(value);
    return number ? py::object(py::float_(*number)) : py::object(py::none());
  }, py::arg("value"));
  m.def("datetime_text", [](py::object value) { return qv::datetime_text(value); }, py::arg("value"));
  m.def("get_attr", [](py::object obj, const std::string& name) -> py::object { return qv::attr(obj, name.c_str()); },
        py::arg("obj"), py::arg("name"));
  m.def("set_attr",
        [](py::object obj, const std::string& name, py::object value) { qv::attr(obj, name.c_str()) = value; },
        py::arg("obj"), py::arg("name"), py::arg("value"));
  // time.time is looked up on each call and gives seconds since the epoch as a float.
  m.def("now", []() { return qv::lookup("time", "time")(); });
  m.def("replace_file",
        [](py::bytes path, py::bytes content) {
          // Path and content arrive as bytes, so any byte sequence passes through; the temporary
          // std::string behind the string_view lives until the end of this full expression, which
          // covers the replace_file call.
          qv::replace_file(std::string(path), std::string_view(std::string(content)));
        },
        py::arg("path"), py::arg("content"));
  m.def("replacement_target", [](py::bytes path) { return py::bytes(qv::replacement_target(std::string(path))); },
        py::arg("path"));
  // The answer of `item in container` for each item, through one qv::Membership.
  m.def("members",
        [](py::object container, py::iterable items) {
          // A single Membership is built before the loop and asked about every item, in the
          // iteration order of `items`.
          const qv::Membership membership(container);
          py::list answers;
          for (py::handle item : items) answers.append(py::bool_(membership.holds(item)));
          return answers;
        },
        py::arg("container"), py::arg("items"));
  m.def("from_import",
        [](const std::string& module, const std::string& name) { return qv::from_import(module.c_str(), name.c_str()); },
        py::arg("module"), py::arg("name"));

  // A class deriving from dict, state in the instance __dict__.
  qv::ClassBuilder(m, "Account", py::module_::import("builtins").attr(qv::name<"dict">()))
      .doc("An account record.")
      .def("__init__",
           [](py::object self, py::object cash) {
             // dict.__init__ is called with no further arguments, so every Account starts as an
             // empty mapping; cash goes to the instance __dict__, not into the mapping.
             qv::lookup("builtins", "dict").attr(qv::name<"__init__">())(self);
             qv::set<"_cash">(self, cash);
           },
           py::arg("self"), py::arg("cash") = 0)
      .def_property("cash", [](py::object self) { return qv::get<"_cash">(self); })
      .def_property("limit", [](py::object self) { return qv::get<"__dict__">(self).attr(qv::name<"get">())("_limit"); },
                    [](py::object self, py::object value) { qv::set<"_limit">(self, value); })
      .def_classmethod("empty", [](py::object cls) { return cls(); }, py::arg("cls"))
      .def_staticmethod("kind", []() { return "STOCK"; })
      .finish();

  // A data descriptor that stores per-instance values under a private name.
  qv::ClassBuilder(m, "Stored", py::module_::import("builtins").attr(qv::name<"object">()))
      .def("__set_name__", [](py::object self, py::object owner, py::str name) {
             // Runs once when the owning class is created; an attribute named price stores its
             // values under _stored_price.
             qv::set<"_slot">(self, py::str("_stored_") + name);
           }, py::arg("self"), py::arg("owner"), py::arg("name"))
      .def("__get__",
           [](py::object self, py::object instance, py::object owner) -> py::object {
             // Access through the class itself, where instance is None, returns the descriptor
             // object.
             if (instance.is_none()) return self;
             // An instance that was never assigned reads as None rather than raising.
             return py::getattr(instance, qv::get<"_slot">(self), py::none());
           },
           py::arg("self"), py::arg("instance"), py::arg("owner") = py::none())
      .def("__set__", [](py::object self, py::object instance, py::object value) {
             // The value goes under the slot name, which differs from the descriptor's own name,
             // so setattr here does not come back into __set__.
             py::setattr(instance, qv::get<"_slot">(self), value);
           }, py::arg("self"), py::arg("instance"), py::arg("value"))
      .finish();
}
