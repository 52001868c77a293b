// Orders and fills of the stock account: cash frozen for open BUY orders and
// released by fills, cancellations and rejections; each fill applied once;
// replay of open orders after a restore; a holding loaded from outside data.
#include <pybind11/pybind11.h>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"

namespace equity_account {
namespace {

bool is_buy(py::handle record) { return qv::equals(record.attr("side"), global("SIDE").attr("BUY")); }

// Events of other accounts are not ours to book.
bool is_for(py::handle event, py::handle self) { return !py::object(event.attr("account")).not_equal(self); }

void add_to(py::object self, const char* field, py::object amount) {
  self.attr(field) = py::object(self.attr(field)) + amount;
}

void subtract_from(py::object self, const char* field, py::object amount) {
  self.attr(field) = py::object(self.attr(field)) - amount;
}

py::object order(py::object self, py::object order_book_id, py::object quantity, py::object style,
                 py::object target) {
  // Looked up for every order: an id not held gives an empty holding.
  py::object position = self.attr("positions")[order_book_id];
  if (qv::is_true(target)) quantity = quantity - py::object(position.attr("quantity"));
  return global("order_shares")(order_book_id, quantity, py::arg("style") = style);
}

void on_trade(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  self.attr("_apply_trade")(event.attr("trade"));
}

void apply_trade(py::object self, py::object trade) {
  py::object exec_id = trade.attr("exec_id");
  py::object applied = self.attr("_backward_trade_set");
  if (applied.contains(exec_id)) return;
  py::object positions = self.attr("_positions");
  py::object position = positions.attr("get_or_create")(trade.attr("order_book_id"));
  position.attr("apply_trade")(trade);
  add_to(self, "_transaction_cost", trade.attr("transaction_cost"));
  subtract_from(self, "_total_cash", trade.attr("transaction_cost"));
  if (is_buy(trade)) {
    subtract_from(self, "_total_cash", trade.attr("last_quantity") * trade.attr("last_price"));
    subtract_from(self, "_frozen_cash", trade.attr("frozen_price") * trade.attr("last_quantity"));
  } else {
    add_to(self, "_total_cash", trade.attr("last_price") * trade.attr("last_quantity"));
  }
  applied.attr("add")(exec_id);
  if (qv::equals(position.attr("quantity"), py::int_(0)))
    positions.attr("pop")(position.attr("order_book_id"), py::none());
}

void on_order_pending_new(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  py::object order = event.attr("order");
  py::object position = self.attr("_positions").attr("get")(order.attr("symbol"), py::none());
  if (!position.is_none()) position.attr("on_order_pending_new_")(order);
  if (is_buy(order)) add_to(self, "_frozen_cash", order.attr("frozen_price") * order.attr("quantity"));
}

void on_order_unsolicited_update(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  py::object order = event.attr("order");
  py::object position = self.attr("_positions").attr("get")(order.attr("symbol"));
  if (!position.is_none()) position.attr("on_order_cancel_")(order);
  if (is_buy(order))
    subtract_from(self, "_frozen_cash", order.attr("unfilled_quantity") * order.attr("frozen_price"));
}

void fast_forward(py::object self, py::object orders, py::object trades) {
  py::object applied = self.attr("_backward_trade_set");
  for (py::handle trade : trades) {
    if (applied.contains(trade.attr("exec_id"))) continue;
    self.attr("_apply_trade")(trade);
  }
  self.attr("_frozen_cash") = py::int_(0);
  py::dict frozen_quantities;
  for (py::handle order : orders) {
    if (qv::is_true(order.attr("is_final")())) continue;
    if (is_buy(order)) {
      add_to(self, "_frozen_cash", order.attr("frozen_price") * order.attr("unfilled_quantity"));
    } else {
      py::object order_book_id = order.attr("order_book_id");
      frozen_quantities[order_book_id] =
          frozen_quantities.attr("get")(order_book_id, py::int_(0)) + order.attr("unfilled_quantity");
    }
  }
  for (py::handle item : self.attr("_positions").attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    pair[1].attr("reset_frozen")(frozen_quantities.attr("get")(pair[0], py::int_(0)));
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
  self.attr("_positions").attr("get_or_create")(symbol).attr("set_equity_holding")(holding);
  global("user_system_log").attr("info")(py::str("初始化{}持仓{}股").format(py::str(symbol), qv::to_int(quantity)));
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
