// Construction, listener registration, state save and restore, text form and
// the value and performance properties of the stock account.
#include <pybind11/pybind11.h>

#include <array>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace equity_account {
namespace {

py::object sum_over_holdings(py::object self, const char* member) {
  py::object total = py::int_(0);
  for (py::handle holding : self.attr(qv::name<"_positions">()).attr(qv::name<"values">())()) total = total + py::object(holding.attr(member));
  return total;
}

void init(py::object self, py::object total_cash, py::object positions, py::object backward_trade_set,
          py::object dividend_receivable, py::object register_event) {
  // None gives each account a new set of its own (the base makes it).
  global("BaseAccount").attr(qv::name<"__init__">())(self, total_cash, positions, backward_trade_set, register_event);
  self.attr(qv::name<"_dividend_receivable">()) = qv::is_true(dividend_receivable) ? dividend_receivable : py::dict();
  self.attr(qv::name<"_dividend_value">()) = py::int_(0);
  self.attr(qv::name<"_dividend_stock">()) = py::int_(0);
  self.attr(qv::name<"_max_profit_rate">()) = py::int_(0);
}

void register_event(py::object self) {
  py::object bus = global("Environment").attr(qv::name<"get_instance">())().attr(qv::name<"event_bus">());
  py::object event = global("EVENT");
  py::object add = bus.attr(qv::name<"add_listener">());
  add(event.attr(qv::name<"TRADE">()), self.attr(qv::name<"_on_trade">()));
  add(event.attr(qv::name<"ORDER_PENDING_NEW">()), self.attr(qv::name<"_on_order_pending_new">()));
  add(event.attr(qv::name<"ORDER_CREATION_REJECT">()), self.attr(qv::name<"_on_order_unsolicited_update">()));
  add(event.attr(qv::name<"ORDER_UNSOLICITED_UPDATE">()), self.attr(qv::name<"_on_order_unsolicited_update">()));
  add(event.attr(qv::name<"ORDER_CANCELLATION_PASS">()), self.attr(qv::name<"_on_order_unsolicited_update">()));
  add(event.attr(qv::name<"BEFORE_TRADING">()), self.attr(qv::name<"_before_trading">()));
  add(event.attr(qv::name<"POST_BEFORE_TRADING">()), self.attr(qv::name<"_update_last_price">()));
  add(event.attr(qv::name<"SETTLEMENT">()), self.attr(qv::name<"_on_settlement">()));
  add(event.attr(qv::name<"SPLIT_AND_DIVIDEND">()), self.attr(qv::name<"_on_dividend_split">()));
  if (qv::is_true(self.attr(qv::name<"AGGRESSIVE_UPDATE_LAST_PRICE">()))) {
    add(event.attr(qv::name<"BAR">()), self.attr(qv::name<"_update_last_price">()));
    add(event.attr(qv::name<"TICK">()), self.attr(qv::name<"_update_last_price">()));
  }
}

py::dict get_state(py::object self) {
  py::dict positions;
  for (py::handle item : self.attr(qv::name<"_positions">()).attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    positions[pair[0]] = pair[1].attr(qv::name<"get_state">())();
  }
  py::dict state;
  state["positions"] = positions;
  state["frozen_cash"] = self.attr(qv::name<"_frozen_cash">());
  state["total_cash"] = self.attr(qv::name<"_total_cash">());
  state["backward_trade_set"] = py::list(self.attr(qv::name<"_backward_trade_set">()));
  state["dividend_receivable"] = self.attr(qv::name<"_dividend_receivable">());
  state["transaction_cost"] = self.attr(qv::name<"_transaction_cost">());
  state["dividend_value"] = self.attr(qv::name<"_dividend_value">());
  state["dividend_stock"] = self.attr(qv::name<"_dividend_stock">());
  state["max_profit_rate"] = self.attr(qv::name<"_max_profit_rate">());
  return state;
}

// The required keys in the order the restore reads them, so a missing key is
// reported as the first one the restore would have missed.
constexpr std::array<const char*, 8> kRequiredKeys = {"frozen_cash",     "total_cash",       "backward_trade_set",
                                                      "dividend_receivable", "transaction_cost", "dividend_value",
                                                      "dividend_stock",  "positions"};
// What a holding's own restore requires (its other keys are optional).
constexpr std::array<const char*, 5> kRequiredHoldingKeys = {"quantity", "avg_price", "non_closable", "frozen",
                                                             "transaction_cost"};

// Reads every value a restore needs and checks the holdings' states, raising
// before anything of the account changes: a half-restored account would mix
// two books.
py::list checked_holding_states(py::object state) {
  py::object get_item = state.attr(qv::name<"__getitem__">());
  for (const char* key : kRequiredKeys) get_item(key);
  const bool assertions_on = py::cast<int>(qv::lookup("sys", "flags").attr(qv::name<"optimize">())) == 0;
  py::list holdings;
  for (py::handle item : get_item("positions").attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object holding_state = pair[1];
    py::object read = holding_state.attr(qv::name<"__getitem__">());
    if (assertions_on && !qv::equals(pair[0], read("order_book_id")))
      qv::raise(PyExc_AssertionError);  // bare, as the holding's own check raises
    for (const char* key : kRequiredHoldingKeys) read(key);
    holdings.append(pair);
  }
  return holdings;
}

void set_state(py::object self, py::object state) {
  py::list holdings = checked_holding_states(state);
  py::object get_item = state.attr(qv::name<"__getitem__">());
  py::object trade_ids = py::reinterpret_steal<py::object>(PySet_New(get_item("backward_trade_set").ptr()));
  if (!trade_ids) throw py::error_already_set();

  self.attr(qv::name<"_frozen_cash">()) = get_item("frozen_cash");
  self.attr(qv::name<"_total_cash">()) = get_item("total_cash");
  self.attr(qv::name<"_backward_trade_set">()) = trade_ids;
  self.attr(qv::name<"_dividend_receivable">()) = get_item("dividend_receivable");
  self.attr(qv::name<"_transaction_cost">()) = get_item("transaction_cost");
  self.attr(qv::name<"_dividend_value">()) = get_item("dividend_value");
  self.attr(qv::name<"_dividend_stock">()) = get_item("dividend_stock");
  py::object positions = self.attr(qv::name<"_positions">());
  positions.attr(qv::name<"clear">())();
  for (py::handle item : holdings) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    positions.attr(qv::name<"get_or_create">())(pair[0]).attr(qv::name<"set_state">())(pair[1]);
  }
  if (state.contains("max_profit_rate")) self.attr(qv::name<"_max_profit_rate">()) = get_item("max_profit_rate");
}

py::object repr(py::object self) {
  py::dict fields;
  fields["available_cash"] = self.attr(qv::name<"available_cash">());
  fields["frozen_cash"] = self.attr(qv::name<"_frozen_cash">());
  fields["market_value"] = self.attr(qv::name<"market_value">());
  fields["total_value"] = self.attr(qv::name<"total_value">());
  fields["transaction_cost"] = self.attr(qv::name<"_transaction_cost">());
  fields["positions"] = self.attr(qv::name<"positions">());
  fields["pnl"] = self.attr(qv::name<"pnl">());
  return py::str("EquityAccount({})").format(fields);
}

py::object profit_rate(py::object self) {
  py::object cost = sum_over_holdings(self, "cost");
  if (qv::equals(cost, py::int_(0))) return py::int_(0);
  return py::object(self.attr(qv::name<"pnl">())) / cost;
}

py::object draw_down(py::object self) {
  py::object one = py::int_(1);
  py::object ratio = (one + py::object(self.attr(qv::name<"profit_rate">()))) / (one + py::object(self.attr(qv::name<"_max_profit_rate">())));
  return py::reinterpret_steal<py::object>(PyNumber_Absolute((ratio - one).ptr()));
}

py::object returns(py::object self) {
  py::object configured = global("Environment").attr(qv::name<"get_instance">())().attr(qv::name<"config">()).attr(qv::name<"base">()).attr(
      "accounts").attr(qv::name<"get">())("STOCK", py::none());
  py::object primary_cash = qv::to_int(configured);  // int(None) is a TypeError, as it should be
  if (qv::equals(primary_cash, py::int_(0))) return py::int_(0);
  return py::object(self.attr(qv::name<"pnl">())) / primary_cash;
}

py::object dividend_receivable(py::object self) {
  py::object total = py::int_(0);
  for (py::handle receivable : self.attr(qv::name<"_dividend_receivable">()).attr(qv::name<"values">())())
    total = total + py::object(receivable["quantity"]) * py::object(receivable["dividend_per_share"]);
  return total;
}

}  // namespace

void add_state_members(qv::ClassBuilder& cls) {
  cls.def("__init__", &init, py::arg("self"), py::arg("total_cash"), py::arg("positions"),
          py::arg("backward_trade_set") = py::none(), py::arg("dividend_receivable") = py::none(),
          py::arg("register_event") = true)
      .def("register_event", &register_event, py::arg("self"))
      .def("get_state", &get_state, py::arg("self"))
      .def("set_state", &set_state, py::arg("self"), py::arg("state"))
      .def("__repr__", &repr, py::arg("self"))
      .def_property("available_cash", [](py::object self) { return self.attr(qv::name<"_total_cash">()); })
      .def_property("pnl", [](py::object self) { return sum_over_holdings(self, "pnl"); })
      .def_property("profit_rate", &profit_rate)
      .def_property("max_profit_rate", [](py::object self) { return self.attr(qv::name<"_max_profit_rate">()); })
      .def_property("draw_down", &draw_down)
      .def_property("returns", &returns)
      .def_property("type", [](py::object) { return global("DEFAULT_ACCOUNT_TYPE").attr(qv::name<"STOCK">()).attr(qv::name<"name">()); })
      .def_property("dividend_receivable", &dividend_receivable)
      .def_property("total_value", [](py::object self) {
        return py::object(self.attr(qv::name<"market_value">())) + py::object(self.attr(qv::name<"_total_cash">())) +
               py::object(self.attr(qv::name<"dividend_receivable">()));
      });
}

}  // namespace equity_account
