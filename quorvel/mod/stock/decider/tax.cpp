// quorvel.mod.stock.decider.tax: how much tax one fill costs.
//
// Only stock sales are taxed (stamp duty): a fixed fraction of the sale value,
// with no rounding, minimum or maximum. Futures and options pay none.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

// The rate is read at each call, so a new rate on a live decider applies to the next fill.
py::object stock_tax(const py::object& self, const py::object& symbol, const py::object& price,
                     const py::object& amount, const py::object& side, const py::object& sell) {
  py::object instrument = qv::call_method<"get_instrument">(qv::environment(), symbol);
  if (!qv::equals(qv::get<"type">(instrument), qv::name<"stock">())) return py::int_(0);
  py::object value = price * amount;
  if (qv::same_member(side, sell)) return value * qv::get<"rate">(self);
  return py::int_(0);
}

// FutureTax and OptionTax: keep the rate they are given and charge nothing.
void define_untaxed(py::module_ m, const char* name, py::object base) {
  qv::ClassBuilder(m, name, base)
      .def("__init__", [](py::object self, py::object rate) { qv::set<"rate">(self, rate); }, py::arg("self"),
           py::arg("rate") = 0)
      .def("get_tax", [](py::object self, py::object trade) { return py::int_(0); }, py::arg("self"),
           py::arg("trade"))
      .finish();
}

}  // namespace

QV_MODULE(tax, m) {
  m.attr(qv::name<"abc">()) = py::module_::import("abc");
  py::object with_metaclass = qv::lookup("six", "with_metaclass");
  m.attr(qv::name<"with_metaclass">()) = with_metaclass;
  py::object side_enum = qv::lookup("tvquant.const", "SIDE");
  m.attr(qv::name<"SIDE">()) = side_enum;
  m.attr(qv::name<"Environment">()) = qv::lookup("tvquant.environment", "Environment");

  py::object base =
      qv::ClassBuilder(m, "BaseTax", with_metaclass(qv::lookup("abc", "ABCMeta"), qv::lookup("builtins", "object")))
          .def_abstract("get_tax", [](py::object self, py::object trade) -> py::object {
                qv::raise(PyExc_NotImplementedError);
              }, py::arg("self"), py::arg("trade"))
          .finish();

  qv::ClassBuilder(m, "StockTax", base)
      .def("__init__",
           [](py::object self, py::object rate) {
             // Only None stands for the default: a rate of 0 means no tax.
             qv::set<"rate">(self, rate.is_none() ? py::object(py::float_(0.001)) : rate);
           },
           py::arg("self"), py::arg("rate") = py::none())
      .def("get_tax",
           [](py::object self, py::object trade) {
             py::object order_book_id = qv::get<"order_book_id">(trade);
             py::object price = qv::get<"last_price">(trade);
             py::object side = qv::get<"side">(trade);
             py::object amount = qv::get<"last_quantity">(trade);
             return qv::call_method<"cal_tax">(self, order_book_id, price, amount, side);
           },
           py::arg("self"), py::arg("trade"))
      .def("cal_tax",
           [sell = qv::get<"SELL">(side_enum)](py::object self, py::object symbol, py::object price,
                                              py::object amount, py::object side) {
             return stock_tax(self, symbol, price, amount, side, sell);
           },
           py::arg("self"), py::arg("symbol"), py::arg("price"), py::arg("amount"), py::arg("side"))
      .finish();

  define_untaxed(m, "FutureTax", base);
  define_untaxed(m, "OptionTax", base);
}
