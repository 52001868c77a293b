// EquityHolding: splits, cash dividends and the units reserved by sell orders.
#include <pybind11/pybind11.h>

#include "equity_holding_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace equity_holding {
namespace {

// Only the held quantity is made whole (half to even, as the host's round
// does); the frozen and locked quantities are scaled as they are.
void split(py::object self, py::object ratio) {
  qv::set<"_quantity">(self, qv::lookup("builtins", "round")(qv::get<"_quantity">(self) * ratio));
  qv::set<"_frozen">(self, qv::get<"_frozen">(self) * ratio);
  qv::set<"_non_closable">(self, qv::get<"_non_closable">(self) * ratio);
  qv::set<"_avg_price">(self, qv::get<"_avg_price">(self) / ratio);
  qv::set<"_last_price">(self, qv::get<"_last_price">(self) / ratio);
}

void dividend(py::object self, py::object dividend_per_share) {
  subtract_from<"_avg_price">(self, dividend_per_share);
  subtract_from<"_last_price">(self, dividend_per_share);
}

// Buy orders reserve cash in the account, not units here: only sells count.
bool sells(const py::object& order, const Imports& imports) {
  return is_member(qv::get<"side">(order), imports.sell);
}

}  // namespace

void add_corporate_actions_and_order_hooks(qv::ClassBuilder& cls, const Imports& imports) {
  cls.def("split_", &split, py::arg("self"), py::arg("ratio"))
      .def("dividend_", &dividend, py::arg("self"), py::arg("dividend_per_share"))
      .def("on_order_pending_new_",
           [imports](py::object self, py::object order) {
             if (sells(order, imports)) add_to<"_frozen">(self, qv::get<"quantity">(order));
           },
           py::arg("self"), py::arg("order"))
      .def("on_order_creation_reject_",
           [imports](py::object self, py::object order) {
             if (sells(order, imports)) subtract_from<"_frozen">(self, qv::get<"quantity">(order));
           },
           py::arg("self"), py::arg("order"))
      .def("on_order_cancel_",
           [imports](py::object self, py::object order) {
             if (sells(order, imports)) subtract_from<"_frozen">(self, qv::get<"unfilled_quantity">(order));
           },
           py::arg("self"), py::arg("order"));
}

}  // namespace equity_holding
