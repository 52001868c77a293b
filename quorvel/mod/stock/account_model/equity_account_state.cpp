// Construction, listener registration, state save and restore, text form and
// the value and performance properties of the stock account.
#include <pybind11/pybind11.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "equity_account_parts.hpp"
#include "qv/python.hpp"
#include "qv/record_ids.hpp"
#include "qv/state_checks.hpp"

namespace equity_account {
namespace {

py::object sum_over_holdings(py::object self, const char* member) {
  py::object total = py::int_(0);
  for (py::handle holding : self.attr("_positions").attr("values")()) total = total + py::object(holding.attr(member));
  return total;
}

void init(py::object self, py::object total_cash, py::object positions, py::object backward_trade_set,
          py::object dividend_receivable, py::object register_event) {
  // None gives each account a new set of its own (the base makes it).
  global("BaseAccount").attr("__init__")(self, total_cash, positions, backward_trade_set, register_event);
  self.attr("_dividend_receivable") = qv::is_true(dividend_receivable) ? dividend_receivable : py::dict();
  self.attr("_dividend_value") = py::int_(0);
  self.attr("_dividend_stock") = py::int_(0);
  self.attr("_max_profit_rate") = py::int_(0);
}

void register_event(py::object self) {
  py::object bus = global("Environment").attr("get_instance")().attr("event_bus");
  py::object event = global("EVENT");
  py::object add = bus.attr("add_listener");
  add(event.attr("TRADE"), self.attr("_on_trade"));
  add(event.attr("ORDER_PENDING_NEW"), self.attr("_on_order_pending_new"));
  add(event.attr("ORDER_CREATION_REJECT"), self.attr("_on_order_unsolicited_update"));
  add(event.attr("ORDER_UNSOLICITED_UPDATE"), self.attr("_on_order_unsolicited_update"));
  add(event.attr("ORDER_CANCELLATION_PASS"), self.attr("_on_order_unsolicited_update"));
  add(event.attr("BEFORE_TRADING"), self.attr("_before_trading"));
  add(event.attr("POST_BEFORE_TRADING"), self.attr("_update_last_price"));
  add(event.attr("SETTLEMENT"), self.attr("_on_settlement"));
  add(event.attr("SPLIT_AND_DIVIDEND"), self.attr("_on_dividend_split"));
  if (qv::is_true(self.attr("AGGRESSIVE_UPDATE_LAST_PRICE"))) {
    add(event.attr("BAR"), self.attr("_update_last_price"));
    add(event.attr("TICK"), self.attr("_update_last_price"));
  }
}

py::dict get_state(py::object self) {
  py::dict positions;
  for (py::handle item : self.attr("_positions").attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    positions[pair[0]] = pair[1].attr("get_state")();
  }
  py::dict state;
  state["positions"] = positions;
  state["frozen_cash"] = self.attr("_frozen_cash");
  state["total_cash"] = self.attr("_total_cash");
  state["backward_trade_set"] = py::list(self.attr("_backward_trade_set"));
  state["dividend_receivable"] = self.attr("_dividend_receivable");
  state["transaction_cost"] = self.attr("_transaction_cost");
  state["dividend_value"] = self.attr("_dividend_value");
  state["dividend_stock"] = self.attr("_dividend_stock");
  state["max_profit_rate"] = self.attr("_max_profit_rate");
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
    {"frozen_cash", qv::Kind::Number},
    {"total_cash", qv::Kind::Number},
    {"backward_trade_set", qv::Kind::IdCollection},
    {"dividend_receivable", qv::Kind::Mapping},
    {"transaction_cost", qv::Kind::Number},
    {"dividend_value", qv::Kind::Number},
    {"dividend_stock", qv::Kind::Number},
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
  py::object held = positions.attr("get")(code, py::none());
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
  py::object get_item = state.attr("__getitem__");
  for (const char* key : kRequiredKeys) get_item(key);
  for (const auto& [key, kind] : kKeyKinds) qv::check_kind(get_item(key), key, kind);
  check_receivables(get_item("dividend_receivable"));
  py::object positions = self.attr("_positions");
  py::list holdings;
  for (py::handle item : get_item("positions").attr("items")()) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object holding_state = pair[1];
    qv::check_kind(holding_state, "positions/" + py::str(pair[0]).cast<std::string>(), qv::Kind::Mapping);
    py::object read = holding_state.attr("__getitem__");
    if (!qv::equals(pair[0], read("order_book_id")))
      qv::raise(PyExc_AssertionError);  // bare, as the holding's own check raises
    for (const char* key : kRequiredHoldingKeys) read(key);
    loose_holding(positions, pair[0]).attr("set_state")(holding_state);
    holdings.append(pair);
  }
  return holdings;
}

void set_state(py::object self, py::object state) {
  py::list holdings = checked_holding_states(self, state);
  const std::optional<py::object> max_profit_rate =
      qv::read_checked_if_present(state, "max_profit_rate", qv::Kind::Number);
  py::object get_item = state.attr("__getitem__");
  py::object trade_ids = py::reinterpret_steal<py::object>(PySet_New(get_item("backward_trade_set").ptr()));
  if (!trade_ids) throw py::error_already_set();

  self.attr("_frozen_cash") = get_item("frozen_cash");
  self.attr("_total_cash") = get_item("total_cash");
  self.attr("_backward_trade_set") = trade_ids;
  self.attr("_dividend_receivable") = get_item("dividend_receivable");
  self.attr("_transaction_cost") = get_item("transaction_cost");
  self.attr("_dividend_value") = get_item("dividend_value");
  self.attr("_dividend_stock") = get_item("dividend_stock");
  py::object positions = self.attr("_positions");
  positions.attr("clear")();
  for (py::handle item : holdings) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    positions.attr("get_or_create")(pair[0]).attr("set_state")(pair[1]);
  }
  if (max_profit_rate) self.attr("_max_profit_rate") = *max_profit_rate;
  // New trades of this process never take an id this account lists as applied.
  qv::note_restored_ids(trade_ids);
}

py::object repr(py::object self) {
  py::dict fields;
  fields["available_cash"] = self.attr("available_cash");
  fields["frozen_cash"] = self.attr("_frozen_cash");
  fields["market_value"] = self.attr("market_value");
  fields["total_value"] = self.attr("total_value");
  fields["transaction_cost"] = self.attr("_transaction_cost");
  fields["positions"] = self.attr("positions");
  fields["pnl"] = self.attr("pnl");
  return py::str("EquityAccount({})").format(fields);
}

py::object profit_rate(py::object self) {
  py::object cost = sum_over_holdings(self, "cost");
  if (qv::equals(cost, py::int_(0))) return py::int_(0);
  return py::object(self.attr("pnl")) / cost;
}

py::object draw_down(py::object self) {
  py::object one = py::int_(1);
  py::object ratio = (one + py::object(self.attr("profit_rate"))) / (one + py::object(self.attr("_max_profit_rate")));
  return py::reinterpret_steal<py::object>(PyNumber_Absolute((ratio - one).ptr()));
}

py::object returns(py::object self) {
  py::object configured = global("Environment").attr("get_instance")().attr("config").attr("base").attr(
      "accounts").attr("get")("STOCK", py::none());
  py::object primary_cash = qv::to_int(configured);  // int(None) is a TypeError, as it should be
  if (qv::equals(primary_cash, py::int_(0))) return py::int_(0);
  return py::object(self.attr("pnl")) / primary_cash;
}

py::object dividend_receivable(py::object self) {
  py::object total = py::int_(0);
  for (py::handle receivable : self.attr("_dividend_receivable").attr("values")())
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
      .def_property("available_cash", [](py::object self) { return self.attr("_total_cash"); })
      .def_property("pnl", [](py::object self) { return sum_over_holdings(self, "pnl"); })
      .def_property("profit_rate", &profit_rate)
      .def_property("max_profit_rate", [](py::object self) { return self.attr("_max_profit_rate"); })
      .def_property("draw_down", &draw_down)
      .def_property("returns", &returns)
      .def_property("type", [](py::object) { return global("DEFAULT_ACCOUNT_TYPE").attr("STOCK").attr("name"); })
      .def_property("dividend_receivable", &dividend_receivable)
      .def_property("total_value", [](py::object self) {
        return py::object(self.attr("market_value")) + py::object(self.attr("_total_cash")) +
               py::object(self.attr("dividend_receivable"));
      });
}

}  // namespace equity_account
