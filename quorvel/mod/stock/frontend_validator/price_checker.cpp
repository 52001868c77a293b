// quorvel.mod.stock.frontend_validator.price_checker: turns away limit orders
// priced outside the current bar's price limits.
//
// The engine asks its front-end validators before it accepts an order. A limit
// order above limit-up or below limit-down is marked rejected with a message
// and refused; market orders and every cancellation pass. A NaN limit (no
// current bar) compares false both ways, so the order passes.
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kAboveLimitUp =
    "Order Rejected: limit order price {limit_price} is higher than limit up {limit_up}.";
constexpr const char* kBelowLimitDown =
    "Order Rejected: limit order price {limit_price} is lower than limit down {limit_down}.";

// The message in the user's language through the module's `_` as it is bound
// at the time of the check; filled in after translation (translations keep the
// named placeholders).
py::object translated(py::handle module, const char* message) { return module.attr(qv::name<"_">())(py::str(message)); }

bool can_submit_order(py::handle module, py::handle self, py::handle order, py::handle limit_type) {
  if (!py::object(qv::get<"type">(order)).equal(limit_type)) return true;
  py::object price_board = qv::get<"_env">(self).attr(qv::name<"price_board">());
  py::object symbol = qv::get<"symbol">(order);
  py::object limit_price = qv::get<"limit_price">(order);

  py::object limit_up = qv::call_method<"get_limit_up">(price_board, symbol);
  if (limit_price > limit_up) {
    qv::get<"mark_rejected">(order)(translated(module, kAboveLimitUp)
                                    .attr(qv::name<"format">())(py::arg("limit_price") = limit_price,
                                                    py::arg("limit_up") = limit_up));
    return false;
  }
  py::object limit_down = qv::call_method<"get_limit_down">(price_board, symbol);
  if (limit_price < limit_down) {
    qv::get<"mark_rejected">(order)(translated(module, kBelowLimitDown)
                                    .attr(qv::name<"format">())(py::arg("limit_price") = limit_price,
                                                    py::arg("limit_down") = limit_down));
    return false;
  }
  return true;
}

}  // namespace

QV_MODULE(price_checker, m) {
  py::object validator_base = qv::lookup("tvquant.interface", "AbstractFrontendValidator");
  m.attr(qv::name<"AbstractFrontendValidator">()) = validator_base;
  py::object order_type = qv::lookup("tvquant.const", "ORDER_TYPE");
  m.attr(qv::name<"ORDER_TYPE">()) = order_type;
  m.attr(qv::name<"_">()) = qv::lookup("quorvel.mod.stock.utils.i18n", "gettext");

  py::object limit_type = qv::get<"LIMIT">(order_type);
  qv::ClassBuilder(m, "PriceChecker", validator_base)
      .def("__init__", [](py::object self, py::object env) { qv::set<"_env">(self, env); }, py::arg("self"),
           py::arg("env"))
      .def("can_submit_order",
           [m, limit_type](py::object self, py::object account, py::object order) {
             return can_submit_order(m, self, order, limit_type);
           },
           py::arg("self"), py::arg("account"), py::arg("order"))
      .def("can_cancel_order", [](py::object self, py::object account, py::object order) { return true; },
           py::arg("self"), py::arg("account"), py::arg("order"))
      .finish();
}
