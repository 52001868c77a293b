// Order styles: a market order, or a limit order at a price, and `cal_style`,
// which turns the price and style of an order request into one style.
#include <pybind11/pybind11.h>

#include "order_parts.hpp"
#include "qv/class_builder.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace quorvel_order {

py::object define_order_styles(py::module_ m) {
  py::object order_type = qv::lookup("tvquant.const", "ORDER_TYPE");
  py::object object_class = qv::lookup("builtins", "object");

  py::object order_style =
      qv::ClassBuilder(m, "OrderStyle", object_class)
          .def("get_limit_price", [](py::object self) -> py::object { qv::raise(PyExc_NotImplementedError); },
               py::arg("self"))
          .finish();

  // A style prints as its order type: the member's own text-form operation,
  // bound to the member, is the class's __repr__ (a bound method does not bind
  // again to the style).
  qv::ClassBuilder(m, "MarketOrder", order_style)
      .def("get_limit_price", [](py::object self) { return py::none(); }, py::arg("self"))
      .attr("__repr__", qv::get<"MARKET">(order_type).attr(qv::name<"__repr__">()))
      .finish();

  py::object limit_order =
      qv::ClassBuilder(m, "LimitOrder", order_style)
          .def("__init__",
               // float() as the host converts: numbers, numeric texts and bytes,
               // and anything with its own conversion.
               [](py::object self, py::object limit_price) { qv::set<"limit_price">(self, py::float_(limit_price)); },
               py::arg("self"), py::arg("limit_price"))
          .def("get_limit_price", [](py::object self) { return qv::get<"limit_price">(self); }, py::arg("self"))
          .attr("__repr__", qv::get<"LIMIT">(order_type).attr(qv::name<"__repr__">()))
          .finish();

  py::object market_order = m.attr(qv::name<"MarketOrder">());
  m.def(
      "cal_style",
      [order_style, market_order, limit_order](py::object price, py::object style) -> py::object {
        if (price.is_none() && style.is_none()) return market_order();
        if (!style.is_none()) {
          if (py::isinstance(style, order_style)) return style;
          qv::raise(PyExc_RuntimeError);
        }
        if (py::isinstance(price, order_style)) return price;
        return limit_order(price);
      },
      py::arg("price"), py::arg("style"));
  return limit_order;
}

}  // namespace quorvel_order
