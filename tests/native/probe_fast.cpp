// Probes of the helpers that keep hot paths fast: methods made as fast
// functions, fields read and written by interned name, class attributes and
// module globals read at call time, enumeration members compared, and the
// engine's environment. Each probe reads or writes one fixed name, as the
// deliverables do, so the per-site caches are the ones under test.
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "qv/class_builder.hpp"
#include "qv/fast_function.hpp"
#include "qv/loop_forms.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace py = pybind11;

namespace {

// The probe module's own namespace, as a deliverable reads its imported names.
qv::ModuleGlobals probe_globals;

// Fails the way a method body can: a Python error set by hand, pybind11's
// own exception types, or a standard C++ exception left to the translators.
[[noreturn]] void fail_as(const std::string& kind) {
  if (kind == "python") qv::raise(PyExc_LookupError, "no such order: 7");
  if (kind == "pybind") throw py::key_error("missing key");
  if (kind == "range") throw std::out_of_range("past the last bar");
  if (kind == "argument") throw std::invalid_argument("negative quantity");
  throw std::runtime_error("engine stopped");
}

void add_sample_class(py::module_& m) {
  // One method of each kind over plain Python objects, so each is a fast
  // function; the tests hold a Python class of the same name beside it.
  qv::ClassBuilder(m, "Sample", qv::lookup("builtins", "object"))
      .def("call",
           [](py::object self, py::object a, py::object b, py::object c) { return py::make_tuple(self, a, b, c); },
           py::arg("self"), py::arg("a"), py::arg("b") = 2, py::arg("c") = 3, py::doc("Returns its arguments."))
      .def("ping", [](py::handle self) { return self; }, py::arg("self"))
      .def_classmethod("make", [](py::object cls, py::object a, py::object b) { return py::make_tuple(cls, a, b); },
                       py::arg("cls"), py::arg("a"), py::arg("b") = py::none())
      .def_staticmethod("pair", [](py::object a, py::object b) { return py::make_tuple(a, b); }, py::arg("a"),
                        py::arg("b") = py::none())
      .def("fail", [](py::object, py::object kind) { fail_as(kind.cast<std::string>()); }, py::arg("self"),
           py::arg("kind"))
      .def("relay", [](py::object, py::object callback) { return callback(); }, py::arg("self"), py::arg("callback"))
      .finish();
}

void add_field_probes(py::module_& m) {
  // `_x` kept in the instance, and a property over a fast getter that other
  // classes may put over `_x`.
  qv::ClassBuilder(m, "Slotted", qv::lookup("builtins", "object"))
      .slots({"_x"})
      .def_property("tag",
                    [](py::object self) -> py::object {
                      return py::make_tuple("tag", py::type::handle_of(self).attr(qv::name<"__name__">()));
                    })
      .def("echo", [](py::handle, py::handle value) { return py::make_tuple("own", value); }, py::arg("self"),
           py::arg("value"))
      .finish();
  // The same method on a class without slots, whose instance dictionary the
  // host manages.
  qv::ClassBuilder(m, "Unslotted", qv::lookup("builtins", "object"))
      .def("echo", [](py::handle, py::handle value) { return py::make_tuple("own", value); }, py::arg("self"),
           py::arg("value"))
      .finish();
  // `_x` a property returning the field `_v`, as a trade's `last_price`
  // returns its `_price`.
  qv::ClassBuilder(m, "Fielded", qv::lookup("builtins", "object"))
      .slots({"_v"})
      .def_field_property("_x", "_v")
      .finish();
  m.def("call_echo", [](py::object obj, py::object value) { return qv::call_method<"echo">(obj, value); },
        py::arg("obj"), py::arg("value"));
  m.def("get_x", [](py::object obj) { return qv::get<"_x">(obj); }, py::arg("obj"));
  m.def("set_x", [](py::object obj, py::object value) { qv::set<"_x">(obj, value); }, py::arg("obj"),
        py::arg("value"));
  m.def("class_attr_x", [](py::object cls) { return qv::class_attr<"_x">(cls); }, py::arg("cls"));
  // A class whose `_x` is a property over what `guard` makes of a getter
  // returning the slot `_v`, as holdings guard their values.
  m.def(
      "make_guarded",
      [m](py::object guard) {
        return qv::ClassBuilder(m, "GuardedX", qv::lookup("builtins", "object"))
            .slots({"_v"})
            .def_decorated_property("_x", guard, [](py::object self) { return qv::get<"_v">(self); })
            .make();
      },
      py::arg("guard"));
}

void add_loop_probes(py::module_& m) {
  // `bump(amount=1)` adds `amount` to the instance's `total`; its shared part
  // notes each preparation in the module's list `prepared` and refuses the
  // amount "fail".
  m.attr("prepared") = py::list();
  qv::ClassBuilder(m, "Looped", qv::lookup("builtins", "object"))
      .def_loop_method(
          "bump",
          [m](py::handle amount) {
            qv::call_method<"append">(py::object(m.attr("prepared")), amount);
            if (py::isinstance<py::str>(amount) && amount.cast<std::string>() == "fail")
              qv::raise(PyExc_ValueError, "no bump today");
            return py::make_tuple(amount);
          },
          [](py::handle self, py::handle prepared) {
            py::object total = qv::get_or<"total">(self, py::int_(0));
            qv::set<"total">(self, total + py::reinterpret_borrow<py::tuple>(prepared)[0]);
          },
          py::arg("self"), py::arg("amount") = 1)
      .finish();
  m.def("bump_all",
        [](py::object objects, py::object amount) {
          qv::LoopCall<"bump"> bump({amount.ptr()});
          for (py::handle obj : objects) bump(obj);
        },
        py::arg("objects"), py::arg("amount"));
}

void add_lookup_probes(py::module_& m) {
  m.attr("answer") = 42;
  probe_globals.bind(m);
  m.def("module_global_answer", [] { return probe_globals.get<"answer">(); });
  m.def("module_global_named", [](const std::string& name) { return probe_globals(name.c_str()); },
        py::arg("name"));
  m.def("global_answer", [] { return qv::global<"_qv_probe", "answer">(); });
  m.def("global_not_bound", [] { return qv::global<"_qv_probe", "not_bound">(); });
  // A global of a module that is not imported before the first read.
  m.def("global_of_late_import", [] { return qv::global<"_qv_late_import", "value">(); });
  m.def("same_member", [](py::object a, py::object b) { return qv::same_member(a, b); }, py::arg("a"),
        py::arg("b"));
  m.def("environment", [] { return qv::environment(); });
  // A free fast function with the names given, taking (x, y=None).
  m.def("make_fast",
        [](std::string name, std::string qualname, py::object module, py::object doc) {
          return qv::make_fast_function([](py::object x, py::object y) { return py::make_tuple(x, y); },
                                        {std::move(name), std::move(qualname), module, doc},
                                        {{"x"}, {"y", py::none()}});
        },
        py::arg("name"), py::arg("qualname"), py::arg("module"), py::arg("doc"));
}

}  // namespace

void add_fast_probes(py::module_& m) {
  add_sample_class(m);
  add_field_probes(m);
  add_lookup_probes(m);
  add_loop_probes(m);
}
