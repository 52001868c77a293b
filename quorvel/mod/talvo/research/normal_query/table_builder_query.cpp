// StrQuery: a query under construction and its text,
// "query(<fields>).filter(<conditions>)[.order_by(..)][.limit(..)][.offset(..)]".
//
// The builder methods change the query and return it, so calls chain on one
// object. Rendering only reads the query; a condition or ordering that is not
// already text fails there with the host's TypeError from joining texts.
#include <pybind11/pybind11.h>

#include <utility>

#include "qv/arguments.hpp"
#include "qv/class_builder.hpp"
#include "qv/declared_function.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"
#include "table_builder_parts.hpp"

namespace table_builder {
namespace {

// `self` and the rest of a `def f(self, *values)` call, keywords bound (and
// refused) as the host binds them, with its texts.
std::pair<py::object, py::tuple> self_and_values(const char* qualname, const py::args& args,
                                                 const py::kwargs& kwargs) {
  py::args head = qv::checked(PyTuple_GetSlice(args.ptr(), 0, 1));
  py::tuple rest = qv::checked(PyTuple_GetSlice(args.ptr(), 1, PY_SSIZE_T_MAX));
  return {qv::bind_arguments(qualname, {{"self"}}, head, kwargs)[0], std::move(rest)};
}

void query_init(py::args args, py::kwargs kwargs) {
  auto [self, fields] = self_and_values("StrQuery.__init__", args, kwargs);
  qv::set<"fields">(self, fields);
  qv::set<"filters">(self, py::list());
  qv::set<"_order">(self, py::none());
  qv::set<"_limit">(self, py::none());
  qv::set<"_offset">(self, py::none());
}

py::object add_filters(py::args args, py::kwargs kwargs) {
  auto [self, conditions] = self_and_values("StrQuery.filter", args, kwargs);
  qv::call_method<"extend">(qv::get<"filters">(self), conditions);
  return self;
}

py::object set_order(py::args args, py::kwargs kwargs) {
  auto [self, order] = self_and_values("StrQuery.order_by", args, kwargs);
  qv::set<"_order">(self, order);
  return self;
}

// `template % value`: a tuple value is the argument list, as the operator takes it.
py::object percent_format(const char* text, py::handle value) {
  return qv::checked(PyUnicode_Format(py::str(text).ptr(), value.ptr()));
}

py::object joined(const char* separator, py::handle texts) { return py::str(separator).attr(qv::name<"join">())(texts); }

py::object render(py::object self) {
  py::list field_texts;
  for (py::handle field : qv::get<"fields">(self)) field_texts.append(py::str(field));
  // Read in the order the text is written, so the first fault met is reported.
  py::object fields = joined(", ", field_texts);
  py::object conditions = joined(", ", qv::get<"filters">(self));
  py::object text = py::str("query(") + fields + py::str(").filter(") + conditions + py::str(")");
  // Each optional part is left out only when never set: 0 and () are written.
  py::object order = qv::get<"_order">(self);
  if (!order.is_none()) text = text + percent_format(".order_by(%s)", py::make_tuple(joined(",", order)));
  py::object limit = qv::get<"_limit">(self);
  if (!limit.is_none()) text = text + percent_format(".limit(%s)", limit);
  py::object offset = qv::get<"_offset">(self);
  if (!offset.is_none()) text = text + percent_format(".offset(%s)", offset);
  return text;
}

// `(self, *rest)`, as `self_and_values` binds it.
qv::ShownParameters self_and_rest(const char* rest) {
  return {{"self"}, {rest, qv::ShownParameter::Kind::var_positional}};
}

}  // namespace

void add_query(py::module_& m, py::handle object_base) {
  qv::ClassBuilder(m, "StrQuery", py::reinterpret_borrow<py::object>(object_base))
      .attr("__init__", qv::declared_function(&query_init, m, "StrQuery.__init__", self_and_rest("args")))
      .attr("filter", qv::declared_function(&add_filters, m, "StrQuery.filter", self_and_rest("args")))
      .attr("order_by", qv::declared_function(&set_order, m, "StrQuery.order_by", self_and_rest("order")))
      .def("limit",
           [](py::object self, py::object limit) {
             qv::set<"_limit">(self, limit);
             return self;
           },
           py::arg("self"), py::arg("limit"))
      // Its one parameter is called `limit` too: offset(limit=20).
      .def("offset",
           [](py::object self, py::object limit) {
             qv::set<"_offset">(self, limit);
             return self;
           },
           py::arg("self"), py::arg("limit"))
      .def("__str__", &render, py::arg("self"))
      .finish();
}

}  // namespace table_builder
