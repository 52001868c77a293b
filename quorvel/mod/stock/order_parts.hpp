// The two halves of quorvel.mod.stock.order: the order styles and the order
// record. The record needs `LimitOrder` to tell a limit order from the rest.
#pragma once
#include <pybind11/pybind11.h>

namespace quorvel_order {
namespace py = pybind11;

// Defines `OrderStyle`, `MarketOrder`, `LimitOrder` and `cal_style` in `m`;
// returns `LimitOrder`.
py::object define_order_styles(py::module_ m);

// Defines `Order` in `m`.
void define_order(py::module_ m, py::object limit_order);

}  // namespace quorvel_order
