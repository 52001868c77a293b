// Orders and fills of the stock account: cash frozen for open BUY orders and
// released by fills, cancellations and rejections; each fill applied once;
// replay of open orders after a restore; a holding loaded from outside data.
#include <pybind11/pybind11.h>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace equity_account {
namespace {

bool is_buy(py::handle record) { return qv::equals(record.attr(qv::name<"side">()), global("SIDE").attr(qv::name<"BUY">())); }

// Events of other accounts are not ours to book.
bool is_for(py::handle event, py::handle self) { return !py::object(event.attr(qv::name<"account">())).not_equal(self); }

void add_to(py::object self, const char* field, py::object amount) {
  self.attr(qv::interned(field)) = py::object(self.attr(qv::interned(field))) + amount;
}

void subtract_from(py::object self, const char* field, py::object amount) {
  self.attr(qv::interned(field)) = py::object(self.attr(qv::interned(field))) - amount;
}

py::object order(py::object self, py::object order_book_id, py::object quantity, py::object style,
                 py::object target) {
  // Looked up for every order: an id not held gives an empty holding.
  py::object position = self.attr(qv::name<"positions">())[order_book_id];
  if (qv::is_true(target)) quantity = quantity - py::object(position.attr(qv::name<"quantity">()));
  return global("order_shares")(order_book_id, quantity, py::arg("style") = style);
}

void on_trade(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  self.attr(qv::name<"_apply_trade">())(event.attr(qv::name<"trade">()));
}

void apply_trade(py::object self, py::object trade) {
  py::object exec_id = trade.attr(qv::name<"exec_id">());
  py::object applied = self.attr(qv::name<"_backward_trade_set">());
  if (applied.contains(exec_id)) return;
  py::object positions = self.attr(qv::name<"_positions">());
  py::object position = positions.attr(qv::name<"get_or_create">())(trade.attr(qv::name<"order_book_id">()));
  position.attr(qv::name<"apply_trade">())(trade);
  add_to(self, "_transaction_cost", trade.attr(qv::name<"transaction_cost">()));
  subtract_from(self, "_total_cash", trade.attr(qv::name<"transaction_cost">()));
  if (is_buy(trade)) {
    subtract_from(self, "_total_cash", trade.attr(qv::name<"last_quantity">()) * trade.attr(qv::name<"last_price">()));
    subtract_from(self, "_frozen_cash", trade.attr(qv::name<"frozen_price">()) * trade.attr(qv::name<"last_quantity">()));
  } else {
    add_to(self, "_total_cash", trade.attr(qv::name<"last_price">()) * trade.attr(qv::name<"last_quantity">()));
  }
  applied.attr(qv::name<"add">())(exec_id);
  if (qv::equals(position.attr(qv::name<"quantity">()), py::int_(0)))
    positions.attr(qv::name<"pop">())(position.attr(qv::name<"order_book_id">()), py::none());
}

void on_order_pending_new(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  py::object order = event.attr(qv::name<"order">());
  py::object position = self.attr(qv::name<"_positions">()).attr(qv::name<"get">())(order.attr(qv::name<"symbol">()), py::none());
  if (!position.is_none()) position.attr(qv::name<"on_order_pending_new_">())(order);
  if (is_buy(order)) add_to(self, "_frozen_cash", order.attr(qv::name<"frozen_price">()) * order.attr(qv::name<"quantity">()));
}

void on_order_unsolicited_update(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  py::object order = event.attr(qv::name<"order">());
  py::object position = self.attr(qv::name<"_positions">()).attr(qv::name<"get">())(order.attr(qv::name<"symbol">()));
  if (!position.is_none()) position.attr(qv::name<"on_order_cancel_">())(order);
  if (is_buy(order))
    subtract_from(self, "_frozen_cash", order.attr(qv::name<"unfilled_quantity">()) * order.attr(qv::name<"frozen_price">()));
}

void fast_forward(py::object self, py::object orders, py::object trades) {
  py::object applied = self.attr(qv::name<"_backward_trade_set">());
  for (py::handle trade : trades) {
    if (applied.contains(trade.attr(qv::name<"exec_id">()))) continue;
    self.attr(qv::name<"_apply_trade">())(trade);
  }
  self.attr(qv::name<"_frozen_cash">()) = py::int_(0);
  py::dict frozen_quantities;
  for (py::handle order : orders) {
    if (qv::is_true(order.attr(qv::name<"is_final">())())) continue;
    if (is_buy(order)) {
      add_to(self, "_frozen_cash", order.attr(qv::name<"frozen_price">()) * order.attr(qv::name<"unfilled_quantity">()));
    } else {
      py::object order_book_id = order.attr(qv::name<"order_book_id">());
      frozen_quantities[order_book_id] =
          frozen_quantities.attr(qv::name<"get">())(order_book_id, py::int_(0)) + order.attr(qv::name<"unfilled_quantity">());
    }
  }
  for (py::handle item : self.attr(qv::name<"_positions">()).attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    pair[1].attr(qv::name<"reset_frozen">())(frozen_quantities.attr(qv::name<"get">())(pair[0], py::int_(0)));
  }
}

void set_holding_stocks(py::object self, py::object symbol, py::object quantity, py::object price,
                        py::object last_price) {
  py::dict holding;
  holding["order_book_id"] = symbol;
  holding["quantity"] = quantity;
  holding["avg_price"] = price;
  holding["non_closable"] = py::int_(0);
  holding["frozen"] = py::int_(0);
  holding["transaction_cost"] = py::int_(0);
  holding["last_price"] = last_price;
  self.attr(qv::name<"_positions">()).attr(qv::name<"get_or_create">())(symbol).attr(qv::name<"set_equity_holding">())(holding);
  global("user_system_log").attr(qv::name<"info">())(py::str("初始化{}持仓{}股").format(py::str(symbol), qv::to_int(quantity)));
}

}  // namespace

void add_order_members(qv::ClassBuilder& cls) {
  cls.def("order", &order, py::arg("self"), py::arg("order_book_id"), py::arg("quantity"), py::arg("style"),
          py::arg("target") = false)
      .def("fast_forward", &fast_forward, py::arg("self"), py::arg("orders"), py::arg("trades") = py::list())
      .def("set_holding_stocks", &set_holding_stocks, py::arg("self"), py::arg("symbol"), py::arg("quantity"),
           py::arg("price"), py::arg("last_price"))
      .def("_on_trade", &on_trade, py::arg("self"), py::arg("event"))
      .def("_apply_trade", &apply_trade, py::arg("self"), py::arg("trade"))
      .def("_on_order_pending_new", &on_order_pending_new, py::arg("self"), py::arg("event"))
      .def("_on_order_unsolicited_update", &on_order_unsolicited_update, py::arg("self"), py::arg("event"));
}

}  // namespace equity_account
