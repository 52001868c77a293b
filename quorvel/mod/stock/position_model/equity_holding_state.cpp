// EquityHolding: constructor, text form, loading, derived properties and the
// saved state.
#include <pybind11/pybind11.h>

#include <array>
#include <utility>
#include <vector>

#include "equity_holding_parts.hpp"
#include "qv/python.hpp"
#include "qv/records.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"
#include "qv/state_checks.hpp"

namespace equity_holding {
namespace {

// A state key, the field it sets and the kind of value it holds.
struct StateEntry {
  const char* key;
  const char* field;
  qv::Kind kind;
};

// The state keys a restore cannot do without.
constexpr std::array<StateEntry, 5> kRequiredState = {{
    {"quantity", "_quantity", qv::Kind::FiniteNumber},
    {"avg_price", "_avg_price", qv::Kind::Number},
    {"non_closable", "_non_closable", qv::Kind::FiniteNumber},
    {"frozen", "_frozen", qv::Kind::FiniteNumber},
    {"transaction_cost", "_transaction_cost", qv::Kind::Number},
}};

// Keys a restore takes only when present; absent ones leave the field as it is.
constexpr std::array<StateEntry, 3> kOptionalState = {{
    {"positions_days", "_position_days", qv::Kind::Time},
    {"max_profit_rate", "_max_profit_rate", qv::Kind::Number},
    {"last_price", "_last_price", qv::Kind::Number},
}};

void init(py::object self, py::object order_book_id, const py::object& base) {
  qv::call(qv::get<"__init__">(base), self, order_book_id);
  qv::set<"_quantity">(self, 0);
  qv::set<"_avg_price">(self, 0);
  qv::set<"_non_closable">(self, 0);
  qv::set<"_frozen">(self, 0);
  qv::set<"_transaction_cost">(self, 0);
  qv::set<"_position_days">(self, py::none());
  qv::set<"_max_profit_rate">(self, 0);
}

py::str text_form(py::object self) {
  py::dict shown = qv::attribute_dict(
      self, {{"symbol", "_order_book_id"}, {"amount", "_quantity"}, {"available_amount", "sellable"}, {"pnl", "pnl"},
             {"market_value", "market_value"}, {"cost_basis", "cost_basis"}, {"last_price", "last_price"},
             {"datetime", "datetime"}, {"position_days", "position_days"}, {"profit_rate", "profit_rate"},
             {"draw_down", "draw_down"}, {"markup", "markup"}, {"pre_price", "prev_close_price"}});
  return py::str("EquityHolding({})").format(shown);
}

// Loads a holding from a plain dictionary (the stock account's loader): every
// key is optional, and a missing last price reads as 0, not as "unknown".
void set_equity_holding(py::object self, py::object symbol_dict) {
  py::object entry = qv::get<"get">(symbol_dict);
  qv::set<"_order_book_id">(self, entry("order_book_id", py::none()));
  qv::set<"_transaction_cost">(self, entry("transaction_cost", 0));
  qv::set<"_last_price">(self, entry("last_price", 0));
  qv::set<"_quantity">(self, entry("quantity", 0));
  qv::set<"_frozen">(self, entry("frozen", 0));
  qv::set<"_non_closable">(self, entry("non_closable", 0));
  qv::set<"_avg_price">(self, entry("avg_price", 0));
}

py::object position_days(py::object self) {
  py::object first_trade = qv::get<"_position_days">(self);
  if (!py::bool_(first_trade)) return py::int_(0);
  return (qv::get<"datetime">(self) - first_trade).attr(qv::name<"days">());
}

py::object profit_rate(py::object self) {
  const qv::Number cost = qv::Number::from(qv::get<"cost">(self));
  if (cost == qv::Number::integer(0)) return py::int_(0);
  return (qv::Number::from(qv::get<"pnl">(self)) / cost).to_python();
}

py::object cost(py::object self) {
  // The average price already carries the buys' costs; the accumulated cost is
  // added on top of it, as the book has always reported it.
  const qv::Number average = qv::Number::from(qv::get<"avg_price">(self));
  const qv::Number held = qv::Number::from(qv::get<"_quantity">(self));
  return (average * held + qv::Number::from(qv::get<"transaction_cost">(self))).to_python();
}

py::object draw_down(py::object self) {
  py::int_ one(1);
  py::object ratio = (one + qv::get<"profit_rate">(self)) / (one + qv::get<"_max_profit_rate">(self));
  return qv::checked(PyNumber_Absolute((ratio - one).ptr()));
}

// The saved last price is the property: the board's price while none is cached.
py::dict get_state(py::object self) {
  return qv::attribute_dict(
      self, {{"order_book_id", "_order_book_id"}, {"quantity", "_quantity"}, {"avg_price", "_avg_price"},
             {"non_closable", "_non_closable"}, {"frozen", "_frozen"}, {"transaction_cost", "_transaction_cost"},
             {"positions_days", "_position_days"}, {"max_profit_rate", "_max_profit_rate"},
             {"last_price", "last_price"}});
}

// Restores a saved state. Everything is read and checked before any field is
// written, so a state of another code, one missing a key or one holding a
// value of another kind leaves the holding exactly as it was. The code check is made always, not only while the host's
// assertions are on.
void set_state(py::object self, py::object state) {
  if (!qv::equals(qv::get<"_order_book_id">(self), state[py::str("order_book_id")])) {
    qv::raise(PyExc_AssertionError);
  }
  std::vector<std::pair<const char*, py::object>> updates;
  for (const auto& [key, field, kind] : kRequiredState) updates.emplace_back(field, qv::read_checked(state, key, kind));
  for (const auto& [key, field, kind] : kOptionalState) {
    if (auto value = qv::read_checked_if_present(state, key, kind)) updates.emplace_back(field, *value);
  }
  for (const auto& [field, value] : updates) self.attr(qv::interned(field)) = value;
}

}  // namespace

void add_fields_and_state(qv::ClassBuilder& cls, const Imports& imports) {
  py::object base = imports.base_position;
  cls.def("__init__", [base](py::object self, py::object order_book_id) { init(self, order_book_id, base); },
          py::arg("self"), py::arg("order_book_id"))
      .def("__repr__", &text_form, py::arg("self"))
      .def("set_equity_holding", &set_equity_holding, py::arg("self"), py::arg("symbol_dict"))
      .def_field_property("symbol", "_order_book_id")
      .def_field_property("amount", "_quantity")
      .def_property("available_amount", [](py::object self) { return qv::get<"sellable">(self); })
      .def_property("cost_basis", [](py::object self) { return qv::get<"avg_price">(self); })
      .def_property("datetime", [](py::object) -> py::object { return qv::environment().attr(qv::name<"calendar_dt">()); })
      .def_property("position_days", &position_days)
      .def_property("profit_rate", [](py::object self) { return profit_rate(self); })
      .def_property("cost", [](py::object self) { return cost(self); })
      .def_field_property("max_profit_rate", "_max_profit_rate")
      .def_property("draw_down", &draw_down)
      .def("get_state", &get_state, py::arg("self"))
      .def("set_state", &set_state, py::arg("self"), py::arg("state"));
}

}  // namespace equity_holding
