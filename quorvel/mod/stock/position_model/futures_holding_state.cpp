// FuturesHolding: construction, identity and the saved state.
#include <array>
#include <utility>
#include <vector>

#include "futures_holding_members.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"
#include "qv/state_checks.hpp"

namespace futures_holding {
namespace {

struct StateEntry {
  const char* key;
  const char* field;
  qv::Kind kind;  // what the saved value must be
};

// The required entries of a saved state, in the order they are written and
// restored ("order_book_id" comes first, the optional ones last).
constexpr std::array<StateEntry, 11> kRequired{{
    {"buy_old_holding_list", "_buy_old_holding_list", qv::Kind::LotList},
    {"sell_old_holding_list", "_sell_old_holding_list", qv::Kind::LotList},
    {"buy_today_holding_list", "_buy_today_holding_list", qv::Kind::LotList},
    {"sell_today_holding_list", "_sell_today_holding_list", qv::Kind::LotList},
    {"buy_transaction_cost", "_buy_transaction_cost", qv::Kind::Number},
    {"sell_transaction_cost", "_sell_transaction_cost", qv::Kind::Number},
    {"buy_avg_open_price", "_buy_avg_open_price", qv::Kind::Number},
    {"sell_avg_open_price", "_sell_avg_open_price", qv::Kind::Number},
    {"settle_price", "_settle_price", qv::Kind::Number},
    {"is_settled", "_is_settled", qv::Kind::Flag},
    {"is_trading", "_is_trading", qv::Kind::Flag},
}};

// The optional entries: a state without them leaves the fields as they are.
// The key says "positions_days" where the field says position.
constexpr std::array<StateEntry, 2> kOptional{{
    {"positions_days", "_position_days", qv::Kind::Time},
    {"max_profit_rate", "_max_profit_rate", qv::Kind::Number},
}};

void init(py::handle self, py::handle order_book_id) {
  qv::call_method<"__init__">(imports().base_position, self, order_book_id);
  qv::set<"_buy_old_holding_list">(self, py::list());
  qv::set<"_sell_old_holding_list">(self, py::list());
  qv::set<"_buy_today_holding_list">(self, py::list());
  qv::set<"_sell_today_holding_list">(self, py::list());
  using Zeroed = qv::Fields<"_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl",
                            "_sell_realized_pnl", "_buy_avg_open_price", "_sell_avg_open_price", "_settle_price">;
  Zeroed::set_all(self, py::float_(0.0));
  qv::set<"_is_settled">(self, py::bool_(false));
  qv::set<"_is_trading">(self, py::bool_(false));
  qv::set<"_position_days">(self, py::none());
  qv::set<"_max_profit_rate">(self, py::int_(0));
}

py::object contract_multiplier_of(const Holding& holding) {
  return qv::get<"contract_multiplier">(instrument(holding.self()));
}

// The lists in the state are the holding's own list objects, not copies.
py::dict get_state(py::object self) {
  py::dict state;
  state["order_book_id"] = qv::get<"_order_book_id">(self);
  for (const auto& entry : kRequired) state[entry.key] = qv::attr(self, entry.field);
  for (const auto& entry : kOptional) state[entry.key] = qv::attr(self, entry.field);
  return state;
}

// Fields are adopted as given, without copies. Every key is read and checked
// for its kind before any field is written, so a state that fails leaves the
// holding as it was. The contract check guards the book: it is made whatever
// the host's assertion setting, so another contract's lots are never adopted.
void set_state(py::object self, py::object state) {
  py::object own = qv::attr(self, "_order_book_id");
  if (!qv::equals(own, state[py::str("order_book_id")])) qv::raise(PyExc_AssertionError);
  std::vector<std::pair<const char*, py::object>> updates;
  for (const auto& entry : kRequired) updates.emplace_back(entry.field, qv::read_checked(state, entry.key, entry.kind));
  for (const auto& entry : kOptional) {
    if (auto value = qv::read_checked_if_present(state, entry.key, entry.kind))
      updates.emplace_back(entry.field, *value);
  }
  for (const auto& [field, value] : updates) qv::attr(self, field) = value;
}

}  // namespace

Number contract_multiplier(const Holding& holding) {
  return read_number<"contract_multiplier", contract_multiplier_of>(holding);
}

void add_state(qv::ClassBuilder& cls) {
  cls.slots(HoldingFields::names())
      .def("__init__", &init, py::arg("self"), py::arg("order_book_id"))
      .def("get_state", &get_state, py::arg("self"))
      .def("set_state", &set_state, py::arg("self"), py::arg("state"))
      .def_property("type",
                    [](py::handle) -> py::object {
                      return qv::get<"name">(qv::get<"FUTURE">(imports().default_account_type));
                    })
      .def_property("symbol", &field_getter<"_order_book_id">)
      .def_property("underlying_symbol",
                    [](py::handle self) -> py::object { return qv::get<"underlying_symbol">(instrument(self)); })
      .def_property("contract_multiplier", &getter<contract_multiplier_of>);
}

}  // namespace futures_holding
