// Portfolio: construction, order routing, the saved state, the start-of-day
// unit net value snapshot, copy and the text form.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "portfolio_parts.hpp"
#include "qv/python.hpp"
#include "qv/record_ids.hpp"
#include "qv/records.hpp"
#include "qv/names.hpp"
#include "qv/saved_json.hpp"
#include "qv/state_checks.hpp"

namespace portfolio {
namespace {

using Entries = std::vector<std::pair<py::object, py::object>>;

// The (key, value) pairs of a mapping, in its order.
Entries entries_of(py::handle mapping) {
  Entries entries;
  for (py::handle pair : qv::call_method<"items">(mapping)) entries.emplace_back(pair[py::int_(0)], pair[py::int_(1)]);
  return entries;
}

void init(py::object self, py::object start_date, py::object static_unit_net_value, py::object units,
          py::object accounts, py::object register_event) {
  qv::set<"_start_date">(self, start_date);
  qv::set<"_static_unit_net_value">(self, static_unit_net_value);
  qv::set<"_units">(self, units);
  qv::set<"_accounts">(self, accounts);
  qv::set<"_mixed_positions">(self, py::none());
  if (py::bool_(register_event)) qv::call_method<"register_event">(self);
}

// Every call hands the bus one more registration, in front of those present.
void register_event(py::object self, const Imports& imports) {
  qv::environment().attr(qv::name<"event_bus">()).attr(qv::name<"prepend_listener">())(imports.event.attr(qv::name<"PRE_BEFORE_TRADING">()),
                                                                qv::get<"_pre_before_trading">(self));
}

py::object order(py::object self, py::object order_book_id, py::object quantity, py::object style,
                 py::object target) {
  py::object account_type = qv::environment().attr(qv::name<"get_account_type">())(order_book_id);
  py::object account = qv::get<"accounts">(self)[account_type];
  return qv::call_method<"order">(account, order_book_id, quantity, style, target);
}

py::object get_state(py::object self) {
  py::dict accounts;
  for (const auto& [name, account] : entries_of(qv::get<"_accounts">(self))) accounts[name] = qv::call_method<"get_state">(account);
  py::dict state = qv::attribute_dict(
      self, {{"start_date", "_start_date"}, {"static_unit_net_value", "_static_unit_net_value"}, {"units", "_units"}});
  state["accounts"] = accounts;
  return qv::lookup("jsonpickle", "dumps")(state).attr(qv::name<"encode">())("utf-8");
}

// One account named by saved state: its name and state and, when the
// portfolio has no account of that name yet, the classes to make one from.
struct AccountRestore {
  py::object name, state;
  py::object account_cls, position_cls;  // None when the account exists
};

// What a restore will do, worked out before anything changes.
struct Restore {
  py::object start_date, static_unit_net_value, units;
  std::vector<AccountRestore> accounts;  // in stored order
};

Restore read_saved_state(py::object self, py::object state) {
  py::object text = qv::call_method<"decode">(state, "utf-8");
  // Plain JSON and the tagged values states hold, nothing that imports or calls.
  py::object saved = qv::read_saved_json(text);
  if (!PyDict_Check(saved.ptr()))
    qv::raise(PyExc_TypeError, std::string("saved portfolio state holds ") + Py_TYPE(saved.ptr())->tp_name +
                                   ", not a dict");
  Restore restore;
  restore.start_date = qv::read_checked(saved, "start_date", qv::Kind::Time);
  restore.static_unit_net_value = qv::read_checked(saved, "static_unit_net_value", qv::Kind::FiniteNumber);
  restore.units = qv::read_checked(saved, "units", qv::Kind::FiniteNumber);
  py::object present = get(self, "_accounts");
  for (auto& [name, account_state] : entries_of(qv::read_checked(saved, "accounts", qv::Kind::Mapping))) {
    AccountRestore account{name, account_state, py::none(), py::none()};
    if (!present.contains(name)) {
      py::object env = qv::environment();
      account.position_cls = qv::call_method<"get_position_model">(env, name);
      account.account_cls = qv::call_method<"get_account_model">(env, name);
    }
    restore.accounts.push_back(std::move(account));
  }
  return restore;
}

// Puts the accounts back as they were before a restore that failed part way:
// accounts it created are taken out again, accounts it changed get their
// earlier state back.
void undo_account_restores(const py::object& accounts, const std::vector<py::object>& created,
                           const Entries& earlier_states) {
  for (const py::object& name : created)
    qv::checked_status(PyObject_DelItem(accounts.ptr(), name.ptr()));
  for (auto it = earlier_states.rbegin(); it != earlier_states.rend(); ++it) it->first.attr(qv::name<"set_state">())(it->second);
}

// New trade ids of this process must not meet the ids the restored accounts
// list as applied (the engine's accounts among them), or a new fill would be
// taken for one already booked and dropped.
void note_restored_trade_ids(const Restore& restore) {
  for (const AccountRestore& each : restore.accounts) {
    if (!PyDict_Check(each.state.ptr())) continue;
    py::dict state = py::reinterpret_borrow<py::dict>(each.state);
    if (state.contains("backward_trade_set") && qv::is_of_kind(state["backward_trade_set"], qv::Kind::IdCollection))
      qv::note_restored_ids(state["backward_trade_set"]);
  }
}

// The day's base is the unit net value at the day's start. While a held stock
// has no price (suspended, its bars without quotes) the value is NaN: the
// base stays the last one known, as a holding keeps its last price when the
// board answers NaN, so the saved book never holds a NaN base that would
// spread into every later day's returns.
void snapshot_unit_net_value(py::object self, py::object) {
  py::object value = qv::get<"unit_net_value">(self);
  if (qv::is_nan(value)) return;
  qv::set<"_static_unit_net_value">(self, value);
}

// Restores the book from saved bytes. The bytes are decoded, read and checked
// (tags, keys, kinds, account registries) before anything changes; if an account then
// rejects its state, the accounts are put back and the accounts made for this
// restore are taken out again, so a failed restore leaves the portfolio as it
// was. The scalar fields change only once every account has taken its state.
void set_state(py::object self, py::object state, const Imports& imports) {
  Restore restore = read_saved_state(self, state);
  py::object accounts = qv::get<"_accounts">(self);
  std::vector<py::object> created;
  Entries earlier_states;  // (account, its state before this restore)
  try {
    for (const AccountRestore& each : restore.accounts) {
      py::object account;
      if (each.account_cls.is_none()) {
        account = accounts[each.name];
        earlier_states.emplace_back(account, qv::call_method<"get_state">(account));
      } else {
        // Its listeners wait until the whole state is accepted: an account
        // taken out again after a failure must leave nothing on the bus.
        account = each.account_cls(0, imports.module.attr(qv::name<"Positions">())(each.position_cls),
                                   py::arg("register_event") = false);
        accounts[each.name] = account;
        created.push_back(each.name);
      }
      qv::call_method<"set_state">(account, each.state);
    }
    for (const py::object& name : created) accounts[name].attr(qv::name<"register_event">())();
  } catch (py::error_already_set&) {
    try {
      undo_account_restores(accounts, created, earlier_states);
    } catch (py::error_already_set& undo_error) {
      undo_error.discard_as_unraisable("putting back the portfolio's accounts after a failed restore");
    }
    throw;
  }
  qv::set<"_start_date">(self, restore.start_date);
  qv::set<"_static_unit_net_value">(self, restore.static_unit_net_value);
  qv::set<"_units">(self, restore.units);
  note_restored_trade_ids(restore);
}

// Shallow: afterwards both portfolios share the target's accounts and view.
void copy(py::object self, py::object target) {
  py::list names(qv::get<"__dict__">(self));
  for (py::handle name : names) py::setattr(self, name, py::getattr(target, name));
}

py::str text_form(py::object self) {
  py::dict shown = qv::attribute_dict(
      self, {{"available_cash", "available_cash"}, {"frozen_cash", "frozen_cash"}, {"returns", "total_returns"},
             {"market_value", "market_value"}, {"portfolio_value", "total_value"}, {"starting_value", "starting_value"},
             {"pnl", "pnl"}, {"start_date", "start_date"}, {"positions", "positions"}, {"datetime", "datetime"}});
  return py::str("Portfolio({})").format(shown);
}

}  // namespace

void add_book(qv::ClassBuilder& cls, const Imports& imports) {
  cls.def("__init__", &init, py::arg("self"), py::arg("start_date"), py::arg("static_unit_net_value"),
          py::arg("units"), py::arg("accounts"), py::arg("register_event") = true)
      .def("register_event", [imports](py::object self) { register_event(self, imports); }, py::arg("self"),
           py::doc(qv::framed_doc("注册事件").c_str()))
      .def("order", &order, py::arg("self"), py::arg("order_book_id"), py::arg("quantity"), py::arg("style"),
           py::arg("target") = false)
      .def("get_state", &get_state, py::arg("self"))
      .def("set_state", [imports](py::object self, py::object state) { set_state(self, state, imports); },
           py::arg("self"), py::arg("state"))
      .def("copy", &copy, py::arg("self"), py::arg("target"))
      // The start-of-day base of the day's returns; the event itself is not read.
      .def("_pre_before_trading", &snapshot_unit_net_value, py::arg("self"), py::arg("event"))
      .def("__repr__", &text_form, py::arg("self"));
}

}  // namespace portfolio
