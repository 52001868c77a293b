// Orders and fills of the stock account: cash frozen for open BUY orders and
// released by fills, cancellations and rejections; each fill applied once;
// replay of open orders after a restore; a holding loaded from outside data.
#include <pybind11/pybind11.h>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/field_arithmetic.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"

namespace equity_account {
namespace {

// Compares the record's side with the BUY member of the SIDE enum, which is read from the module
// globals on every call. Any other side counts as a sell in the callers' else branches.
bool is_buy(py::handle record) {
  py::object side = qv::get<"side">(record);
  py::object buy = qv::class_attr<"BUY">(global.get<"SIDE">());
  return qv::same_member(side, buy);
}

// Events of other accounts are not ours to book.
bool is_for(py::handle event, py::handle self) {
  // An event belongs to this account if it carries the same object, or an account that compares
  // equal to it. Events for other accounts are ignored.
  py::object account = qv::get<"account">(event);
  return account.is(self) || !account.not_equal(self);
}

using qv::add_to;
using qv::subtract_from;

// `item in collection`, as the host tests it.
bool contains(py::handle collection, py::handle item) {
  // An exact set is probed directly. Any other collection goes through the sequence `in` protocol.
  // A status of 1 means present; 0 means absent.
  const int found = qv::checked_status(PySet_CheckExact(collection.ptr()) ? PySet_Contains(collection.ptr(), item.ptr())
                                                                        : PySequence_Contains(collection.ptr(), item.ptr()));
  return found == 1;
}

// `collection.add(item)`; a plain set is added to directly.
void add_item(py::handle collection, py::handle item) {
  // A set subclass or other collection goes through its own add method, so any override of add
  // still runs.
  if (!PySet_CheckExact(collection.ptr())) {
    qv::call_method<"add">(collection, item);
  } else {
    qv::checked_status(PySet_Add(collection.ptr(), item.ptr()));
  }
}

// With target set, quantity is the wanted holding rather than the change. For example, target 300
// with 100 held orders 200; a target below the holding gives a negative quantity.
py::object order(py::object self, py::object order_book_id, py::object quantity, py::object style,
                 py::object target) {
  // Looked up for every order: an id not held gives an empty holding.
  py::object position = qv::get<"positions">(self)[order_book_id];
  if (qv::is_true(target)) quantity = quantity - py::object(qv::get<"quantity">(position));
  return global.get<"order_shares">()(order_book_id, quantity, py::arg("style") = style);
}

// Hands the fill to _apply_trade, so both live fills and replayed fills are booked through one
// path.
void on_trade(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  qv::call_method<"_apply_trade">(self, qv::get<"trade">(event));
}

// Booking is idempotent per exec_id. The id is recorded only after every booking step, so a fill
// whose booking raises is not marked as applied.
void apply_trade(py::object self, py::object trade) {
  py::object exec_id = qv::get<"exec_id">(trade);
  py::object applied = qv::get<"_backward_trade_set">(self);
  if (contains(applied, exec_id)) return;
  py::object positions = qv::get<"_positions">(self);
  py::object position = qv::call_method<"get_or_create">(positions, qv::get<"order_book_id">(trade));
  qv::call_method<"apply_trade">(position, trade);
  add_to<"_transaction_cost">(self, qv::get<"transaction_cost">(trade));
  subtract_from<"_total_cash">(self, qv::get<"transaction_cost">(trade));
  // A buy pays the fill price but releases cash at the price that was frozen. For example, 100
  // shares frozen at 10.5 and filled at 10.2 take 1020 from total cash and 1050 from frozen cash.
  if (is_buy(trade)) {
    subtract_from<"_total_cash">(self, qv::multiply(qv::get<"last_quantity">(trade), qv::get<"last_price">(trade)));
    subtract_from<"_frozen_cash">(self, qv::multiply(qv::get<"frozen_price">(trade), qv::get<"last_quantity">(trade)));
  } else {
    add_to<"_total_cash">(self, qv::multiply(qv::get<"last_price">(trade), qv::get<"last_quantity">(trade)));
  }
  add_item(applied, exec_id);
  // A holding emptied by this fill is dropped from the book. The None default keeps the pop from
  // raising.
  if (qv::equals(qv::get<"quantity">(position), py::int_(0)))
    qv::call_method<"pop">(positions, qv::get<"order_book_id">(position), py::none());
}

void on_order_pending_new(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  py::object order = qv::get<"order">(event);
  // The lookup uses get with None, so a pending order never creates a holding.
  py::object position = qv::call_method<"get">(qv::get<"_positions">(self), qv::get<"symbol">(order), py::none());
  if (!position.is_none()) qv::call_method<"on_order_pending_new_">(position, order);
  // Freezes the full order quantity at its frozen price. Fills and cancellations later release it
  // piece by piece.
  if (is_buy(order)) add_to<"_frozen_cash">(self, qv::multiply(qv::get<"frozen_price">(order), qv::get<"quantity">(order)));
}

// Shared by the creation-reject, unsolicited-update and cancellation-pass events. Only the
// quantity still unfilled is released, because fills have already released their share.
void on_order_unsolicited_update(py::object self, py::object event) {
  if (!is_for(event, self)) return;
  py::object order = qv::get<"order">(event);
  py::object position = qv::call_method<"get">(qv::get<"_positions">(self), qv::get<"symbol">(order));
  if (!position.is_none()) qv::call_method<"on_order_cancel_">(position, order);
  if (is_buy(order))
    subtract_from<"_frozen_cash">(self, qv::multiply(qv::get<"unfilled_quantity">(order), qv::get<"frozen_price">(order)));
}

// Replays the fills not yet applied, then rebuilds frozen cash and frozen quantities from the open
// orders.
void fast_forward(py::object self, py::object orders, py::object trades) {
  py::object applied = qv::get<"_backward_trade_set">(self);
  for (py::handle trade : trades) {
    if (applied.contains(qv::get<"exec_id">(trade))) continue;
    qv::call_method<"_apply_trade">(self, trade);
  }
  // Frozen cash is rebuilt from zero rather than adjusted, so releases already made by replayed
  // fills are not counted twice.
  qv::set<"_frozen_cash">(self, py::int_(0));
  py::dict frozen_quantities;
  for (py::handle order : orders) {
    if (qv::is_true(qv::call_method<"is_final">(order))) continue;
    if (is_buy(order)) {
      add_to<"_frozen_cash">(self, qv::get<"frozen_price">(order) * qv::get<"unfilled_quantity">(order));
    } else {
      py::object order_book_id = qv::get<"order_book_id">(order);
      // Open sells of one instrument add up. For example, two open sells of 100 and 200 give a
      // frozen quantity of 300.
      frozen_quantities[order_book_id] =
          qv::call_method<"get">(frozen_quantities, order_book_id, py::int_(0)) + qv::get<"unfilled_quantity">(order);
    }
  }
  // Every holding is reset, including holdings with no open sells, which get 0. This clears stale
  // frozen quantities.
  for (py::handle item : qv::get<"_positions">(self).attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    pair[1].attr(qv::name<"reset_frozen">())(qv::call_method<"get">(frozen_quantities, pair[0], py::int_(0)));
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
  // get_or_create makes the holding if the account lacks it. Its state is then replaced with zero
  // frozen quantity and zero cost.
  qv::get<"_positions">(self).attr(qv::name<"get_or_create">())(symbol).attr(qv::name<"set_equity_holding">())(holding);
  // Logs the symbol and the quantity as an integer.
  global.get<"user_system_log">().attr(qv::name<"info">())(py::str("初始化{}持仓{}股").format(py::str(symbol), qv::to_int(quantity)));
}

}  // namespace

void add_order_members(qv::ClassBuilder& cls) {
  // The underscored methods are the listeners that register_event attaches to the event bus.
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
