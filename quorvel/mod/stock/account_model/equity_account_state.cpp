// Construction, listener registration, state save and restore, text form and
// the value and performance properties of the stock account.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"
#include "qv/record_ids.hpp"
#include "qv/state_checks.hpp"

namespace equity_account {
namespace {

// `sum(h.<member> for h in self._positions.values())`, added in order from the
// integer 0 with Python's number rules.
template <qv::Text member>
py::object sum_over_holdings(py::object self) {
  qv::Number total = qv::Number::integer(0);
  for (py::handle holding : qv::call_method<"values">(qv::get<"_positions">(self)))
    total = total + qv::Number::from(qv::get<member>(holding));
  return total.to_python();
}

void init(py::object self, py::object total_cash, py::object positions, py::object backward_trade_set,
          py::object dividend_receivable, py::object register_event) {
  // None gives each account a new set of its own (the base makes it).
  global.get<"BaseAccount">().attr(qv::name<"__init__">())(self, total_cash, positions, backward_trade_set, register_event);
  qv::set<"_dividend_receivable">(self, qv::is_true(dividend_receivable) ? dividend_receivable : py::dict());
  qv::set<"_dividend_value">(self, py::int_(0));
  qv::set<"_dividend_stock">(self, py::int_(0));
  qv::set<"_max_profit_rate">(self, py::int_(0));
}

void register_event(py::object self) {
  py::object bus = global.get<"Environment">().attr(qv::name<"get_instance">())().attr(qv::name<"event_bus">());
  py::object event = global.get<"EVENT">();
  py::object add = qv::get<"add_listener">(bus);
  add(qv::get<"TRADE">(event), qv::get<"_on_trade">(self));
  add(qv::get<"ORDER_PENDING_NEW">(event), qv::get<"_on_order_pending_new">(self));
  add(qv::get<"ORDER_CREATION_REJECT">(event), qv::get<"_on_order_unsolicited_update">(self));
  add(qv::get<"ORDER_UNSOLICITED_UPDATE">(event), qv::get<"_on_order_unsolicited_update">(self));
  add(qv::get<"ORDER_CANCELLATION_PASS">(event), qv::get<"_on_order_unsolicited_update">(self));
  add(qv::get<"BEFORE_TRADING">(event), qv::get<"_before_trading">(self));
  add(qv::get<"POST_BEFORE_TRADING">(event), qv::get<"_update_last_price">(self));
  add(qv::get<"SETTLEMENT">(event), qv::get<"_on_settlement">(self));
  add(qv::get<"SPLIT_AND_DIVIDEND">(event), qv::get<"_on_dividend_split">(self));
  if (qv::is_true(qv::get<"AGGRESSIVE_UPDATE_LAST_PRICE">(self))) {
    add(qv::get<"BAR">(event), qv::get<"_update_last_price">(self));
    add(qv::get<"TICK">(event), qv::get<"_update_last_price">(self));
  }
}

py::dict get_state(py::object self) {
  py::dict positions;
  for (py::handle item : qv::get<"_positions">(self).attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    positions[pair[0]] = pair[1].attr(qv::name<"get_state">())();
  }
  py::dict state;
  state["positions"] = positions;
  state["frozen_cash"] = qv::get<"_frozen_cash">(self);
  state["total_cash"] = qv::get<"_total_cash">(self);
  state["backward_trade_set"] = py::list(qv::get<"_backward_trade_set">(self));
  state["dividend_receivable"] = qv::get<"_dividend_receivable">(self);
  state["transaction_cost"] = qv::get<"_transaction_cost">(self);
  state["dividend_value"] = qv::get<"_dividend_value">(self);
  state["dividend_stock"] = qv::get<"_dividend_stock">(self);
  state["max_profit_rate"] = qv::get<"_max_profit_rate">(self);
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

// The kind of value each account key holds, as get_state writes it.
constexpr std::array<std::pair<const char*, qv::Kind>, 8> kKeyKinds = {{
    {"frozen_cash", qv::Kind::FiniteNumber},
    {"total_cash", qv::Kind::FiniteNumber},
    {"backward_trade_set", qv::Kind::IdCollection},
    {"dividend_receivable", qv::Kind::Mapping},
    {"transaction_cost", qv::Kind::FiniteNumber},
    {"dividend_value", qv::Kind::FiniteNumber},
    {"dividend_stock", qv::Kind::FiniteNumber},
    {"positions", qv::Kind::Mapping},
}};

// Each receivable is a dict holding its share count and cash per share as
// numbers, and its payable date.
void check_receivables(py::handle receivables) {
  for (auto [code, receivable] : py::reinterpret_borrow<py::dict>(receivables)) {
    const std::string key = "dividend_receivable/" + py::str(code).cast<std::string>();
    qv::check_kind(receivable, key, qv::Kind::Mapping);
    for (const char* field : {"quantity", "dividend_per_share"}) {
      py::object value = receivable[field];
      qv::check_kind(value, key + "/" + field, qv::Kind::Number);
    }
    static_cast<void>(py::object(receivable["payable_date"]));  // a KeyError now, not when it falls due
  }
}

// A holding of `code` of the account's holding class that the account does
// not keep: indexing a code not held makes one, a held code gives its class.
py::object loose_holding(py::handle positions, py::handle code) {
  py::object held = qv::call_method<"get">(positions, code, py::none());
  if (held.is_none()) return positions[code];
  return py::type::of(held)(code);
}

// Reads every value a restore needs and checks the holdings' states, raising
// before anything of the account changes: a half-restored account would mix
// two books. Each holding state is restored once into a holding the account
// does not keep, so whatever that holding's own restore refuses is refused
// here, before the account's holdings are touched. The code check guards the
// book and is made whatever the host's assertion setting.
py::list checked_holding_states(py::object self, py::object state) {
  py::object get_item = qv::get<"__getitem__">(state);
  for (const char* key : kRequiredKeys) get_item(key);
  for (const auto& [key, kind] : kKeyKinds) qv::check_kind(get_item(key), key, kind);
  check_receivables(get_item("dividend_receivable"));
  py::object positions = qv::get<"_positions">(self);
  py::list holdings;
  for (py::handle item : get_item("positions").attr(qv::name<"items">())()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object holding_state = pair[1];
    qv::check_kind(holding_state, "positions/" + py::str(pair[0]).cast<std::string>(), qv::Kind::Mapping);
    py::object read = qv::get<"__getitem__">(holding_state);
    if (!qv::equals(pair[0], read("order_book_id")))
      qv::raise(PyExc_AssertionError);  // bare, as the holding's own check raises
    for (const char* key : kRequiredHoldingKeys) read(key);
    loose_holding(positions, pair[0]).attr(qv::name<"set_state">())(holding_state);
    holdings.append(pair);
  }
  return holdings;
}

void set_state(py::object self, py::object state) {
  py::list holdings = checked_holding_states(self, state);
  const std::optional<py::object> max_profit_rate =
      qv::read_checked_if_present(state, "max_profit_rate", qv::Kind::Number);
  py::object get_item = qv::get<"__getitem__">(state);
  py::object trade_ids = qv::checked(PySet_New(get_item("backward_trade_set").ptr()));

  qv::set<"_frozen_cash">(self, get_item("frozen_cash"));
  qv::set<"_total_cash">(self, get_item("total_cash"));
  qv::set<"_backward_trade_set">(self, trade_ids);
  qv::set<"_dividend_receivable">(self, get_item("dividend_receivable"));
  qv::set<"_transaction_cost">(self, get_item("transaction_cost"));
  qv::set<"_dividend_value">(self, get_item("dividend_value"));
  qv::set<"_dividend_stock">(self, get_item("dividend_stock"));
  py::object positions = qv::get<"_positions">(self);
  qv::call_method<"clear">(positions);
  for (py::handle item : holdings) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    qv::call_method<"get_or_create">(positions, pair[0]).attr(qv::name<"set_state">())(pair[1]);
  }
  if (max_profit_rate) qv::set<"_max_profit_rate">(self, *max_profit_rate);
  // New trades of this process never take an id this account lists as applied.
  qv::note_restored_ids(trade_ids);
}

py::object repr(py::object self) {
  py::dict fields;
  fields["available_cash"] = qv::get<"available_cash">(self);
  fields["frozen_cash"] = qv::get<"_frozen_cash">(self);
  fields["market_value"] = qv::get<"market_value">(self);
  fields["total_value"] = qv::get<"total_value">(self);
  fields["transaction_cost"] = qv::get<"_transaction_cost">(self);
  fields["positions"] = qv::get<"positions">(self);
  fields["pnl"] = qv::get<"pnl">(self);
  return py::str("EquityAccount({})").format(fields);
}

py::object profit_rate(py::object self) {
  py::object cost = sum_over_holdings<"cost">(self);
  if (qv::equals(cost, py::int_(0))) return py::int_(0);
  return py::object(qv::get<"pnl">(self)) / cost;
}

py::object draw_down(py::object self) {
  py::object one = py::int_(1);
  py::object ratio = (one + py::object(qv::get<"profit_rate">(self))) / (one + py::object(qv::get<"_max_profit_rate">(self)));
  return py::reinterpret_steal<py::object>(PyNumber_Absolute((ratio - one).ptr()));
}

py::object returns(py::object self) {
  py::object configured = global.get<"Environment">().attr(qv::name<"get_instance">())().attr(qv::name<"config">()).attr(qv::name<"base">()).attr(
      "accounts").attr(qv::name<"get">())("STOCK", py::none());
  py::object primary_cash = qv::to_int(configured);  // int(None) is a TypeError, as it should be
  if (qv::equals(primary_cash, py::int_(0))) return py::int_(0);
  return py::object(qv::get<"pnl">(self)) / primary_cash;
}

py::object dividend_receivable(py::object self) {
  py::object total = py::int_(0);
  for (py::handle receivable : qv::get<"_dividend_receivable">(self).attr(qv::name<"values">())())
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
      .def_field_property("available_cash", "_total_cash")
      .def_property("pnl", [](py::object self) { return sum_over_holdings<"pnl">(self); })
      .def_property("profit_rate", &profit_rate)
      .def_field_property("max_profit_rate", "_max_profit_rate")
      .def_property("draw_down", &draw_down)
      .def_property("returns", &returns)
      .def_property("type", [](py::object) { return global.get<"DEFAULT_ACCOUNT_TYPE">().attr(qv::name<"STOCK">()).attr(qv::name<"name">()); })
      .def_property("dividend_receivable", &dividend_receivable)
      .def_property("total_value", [](py::object self) {
        return py::object(qv::get<"market_value">(self)) + py::object(qv::get<"_total_cash">(self)) +
               py::object(qv::get<"dividend_receivable">(self));
      });
}

}  // namespace equity_account
