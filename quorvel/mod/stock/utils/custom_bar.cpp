// quorvel.mod.stock.utils.custom_bar: DateTime, a standard date-time that
// carries the kind of bar it stands for in `bar_name`.
//
// `bar_name` lives in the instance dictionary and takes no part in comparison,
// hashing, copying or pickling, which stay the base type's. Values the base
// type makes itself (arithmetic, `now()`, unpickling) come through the
// constructor without `bar_name`, so they carry None; only `replace` keeps it.
#include <pybind11/pybind11.h>

#include <vector>

#include "qv/class_builder.hpp"
#include "qv/declared_function.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

py::object make_dt(py::object cls, py::object dt, py::object delta, py::object bar_name) {
  py::object hour, minute, second;
  if (qv::is_true(delta)) {
    // Despite its name, `delta` is a clock time that replaces the one of `dt`.
    std::vector<py::object> parts = qv::unpack(qv::call_method<"split">(delta, ":"), 3);
    hour = parts[0], minute = parts[1], second = parts[2];
  } else {
    hour = qv::get<"hour">(dt), minute = qv::get<"minute">(dt), second = qv::get<"second">(dt);
  }
  // int() of each part: "09" and " 9 " read as 9.
  hour = qv::to_int(hour), minute = qv::to_int(minute), second = qv::to_int(second);
  return cls(py::arg("year") = qv::get<"year">(dt), py::arg("month") = qv::get<"month">(dt),
             py::arg("day") = qv::get<"day">(dt), py::arg("hour") = hour, py::arg("minute") = minute,
             py::arg("second") = second, py::arg("bar_name") = bar_name);
}

}  // namespace

QV_MODULE(custom_bar, m) {
  py::module_ datetime_module = py::module_::import("datetime");
  m.attr(qv::name<"datetime">()) = datetime_module;
  py::object base = qv::get<"datetime">(datetime_module);

  auto construct = [base](py::object cls, py::args args, py::kwargs kwargs) {
    // A copy: the caller's keyword dictionary keeps its bar_name.
    py::dict rest = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs.ptr()));
    py::object bar_name = qv::call_method<"pop">(rest, qv::name<"bar_name">(), py::none());
    py::object self = qv::get<"__new__">(base)(cls, *args, **rest);
    qv::set<"bar_name">(self, bar_name);
    return self;
  };
  // The body binds its own arguments: `inspect` and help() are shown the one
  // keyword it takes besides the base type's arguments.
  using Shown = qv::ShownParameter::Kind;
  py::object construct_shown = qv::declared_function(
      construct, m, "DateTime.__new__",
      {{"cls"}, {"args", Shown::var_positional}, {"bar_name", Shown::keyword_only, py::none()},
       {"kwargs", Shown::var_keyword}});
  qv::ClassBuilder(m, "DateTime", base)
      .attr("__new__", qv::lookup("builtins", "staticmethod")(construct_shown))
      .def(
          "replace",
          [](py::object self, py::object year, py::object month, py::object day, py::object hour,
             py::object minute, py::object second, py::object microsecond, py::object tzinfo) {
            auto own = [&self](py::object given, py::handle field) {
              return given.is_none() ? py::object(self.attr(field)) : given;
            };
            // Only the value True itself keeps the zone: None makes the result naive.
            py::object zone = tzinfo.ptr() == Py_True ? py::object(qv::get<"tzinfo">(self)) : tzinfo;
            py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
            return cls(own(year, qv::name<"year">()), own(month, qv::name<"month">()), own(day, qv::name<"day">()),
                       own(hour, qv::name<"hour">()), own(minute, qv::name<"minute">()),
                       own(second, qv::name<"second">()), own(microsecond, qv::name<"microsecond">()), zone,
                       py::arg("bar_name") = qv::get<"bar_name">(self));
          },
          py::arg("self"), py::arg("year") = py::none(), py::arg("month") = py::none(), py::arg("day") = py::none(),
          py::arg("hour") = py::none(), py::arg("minute") = py::none(), py::arg("second") = py::none(),
          py::arg("microsecond") = py::none(), py::arg("tzinfo") = true,
          py::doc("Return a new datetime with new values for the specified fields."))
      .def_classmethod("make_dt", &make_dt, py::arg("cls"), py::arg("dt"), py::arg("delta") = py::none(),
                       py::arg("bar_name") = py::none())
      .finish();
}
