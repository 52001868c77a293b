// quorvel.mod.stock.order: the order record and the order styles.
#include <pybind11/pybind11.h>

#include "qv/module.hpp"
#include "order_parts.hpp"

QV_MODULE(order, m) {
  pybind11::object limit_order = quorvel_order::define_order_styles(m);
  quorvel_order::define_order(m, limit_order);
}
