// FuturesHolding: the position of one futures contract in a futures account.
//
// A long side (buy in names) and a short side (sell in names), each held as an
// old lot list (the one lot a settlement leaves) and a today lot list. Every
// field lives in the instance dictionary under its private name:
// the engine's futures account, saved states and display code read and write
// them. Each source file adds the members of one area to the class; members
// read one another through the instance, as properties, so the package's
// value guard applied to some getters reaches the totals built on them.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "qv/class_builder.hpp"
#include "qv/number.hpp"
#include "qv/python.hpp"
#include "qv/names.hpp"

namespace futures_holding {
namespace py = pybind11;

// The names the module imports when it loads.
struct Imports {
  py::object base_position;        // tvquant.model.base_position.BasePosition
  py::object side;                 // tvquant.const.SIDE
  py::object default_account_type; // tvquant.const.DEFAULT_ACCOUNT_TYPE
  py::object position_effect;      // quorvel.mod.stock.utils.const.POSITION_EFFECT
  py::object instrument_type;      // quorvel.mod.stock.model.INSTRUMENT_TYPE
  py::object update_invalid_nan;   // quorvel.mod.stock.utils.update_invalid_nan
};

const Imports& imports();
void set_imports(Imports names);

// The names one side's fields and properties go by: "buy" in a field name is
// the long side, "sell" the short side, whatever the side of the fill.
struct SideNames {
  const char* old_lots;          // lots left by the last settlement
  const char* today_lots;        // lots opened since
  const char* amount;            // contracts held, old and today's
  const char* avg_open_price;    // running average opening price
  const char* transaction_cost;  // cost of the fills since the last settlement
  const char* realized_pnl;      // profit of the closes since the last settlement
  const char* holding_cost;      // value of the lots at their own prices
  const char* margin;            // margin of the side
  const char* margin_rate;       // the broker's rate for the side
  const char* broker_side;       // the side's name for the broker
  const char* pnl;               // profit since opening
  const char* cost_basis;        // the average opening price, as shown
  const char* direction;         // the side in display rows
};

inline constexpr SideNames kLongSide{
    "_buy_old_holding_list", "_buy_today_holding_list", "long_amount", "_buy_avg_open_price",
    "_buy_transaction_cost", "_buy_realized_pnl",       "_buy_holding_cost", "long_margin",
    "long_margin_rate",      "long",                    "buy_pnl",           "long_cost_basis",
    "LONG"};
inline constexpr SideNames kShortSide{
    "_sell_old_holding_list", "_sell_today_holding_list", "short_amount", "_sell_avg_open_price",
    "_sell_transaction_cost", "_sell_realized_pnl",       "_sell_holding_cost", "short_margin",
    "short_margin_rate",      "short",                    "sell_pnl",           "short_cost_basis",
    "SHORT"};

// The members of each area, added to the class being built.
void add_state(qv::ClassBuilder& cls);       // construction, identity, saved state
void add_quantities(qv::ClassBuilder& cls);  // lot sums and open-order tallies
void add_profit(qv::ClassBuilder& cls);      // market values and profit
void add_margins(qv::ClassBuilder& cls);     // margins, holding costs, cost bases
void add_trades(qv::ClassBuilder& cls);      // applying fills, closing lots
void add_phases(qv::ClassBuilder& cls);      // prices, phases, daily settlement
void add_output(qv::ClassBuilder& cls);      // text form and display rows

// The contract's instrument record, asked of the engine at every call.
py::object instrument(py::handle self);

// The instance attribute `name` as a number.
inline qv::Number number(py::handle self, const char* name) { return qv::Number::from(qv::attr(self, name)); }

// The contract multiplier, asked of the engine once per computation and only
// when a lot needs it (a side without lots asks nothing).
class ContractMultiplier {
 public:
  explicit ContractMultiplier(py::handle self) : self_(self) {}
  qv::Number operator()() {
    if (!value_) value_ = number(self_, "contract_multiplier");
    return *value_;
  }

 private:
  py::handle self_;
  std::optional<qv::Number> value_;
};

// `first` + `second` and `first` − `second`, each read from the instance, the
// left one first.
qv::Number sum_of(py::handle self, const char* first, const char* second);
qv::Number difference_of(py::handle self, const char* first, const char* second);

// Getters of `first` + `second` and `first` − `second`.
inline auto sum_getter(const char* first, const char* second) {
  return [first, second](py::object self) { return sum_of(self, first, second).to_python(); };
}
inline auto difference_getter(const char* first, const char* second) {
  return [first, second](py::object self) { return difference_of(self, first, second).to_python(); };
}

// A getter of the instance attribute `name` as it is.
inline auto field_getter(const char* name) {
  return [name](py::object self) -> py::object { return qv::attr(self, name); };
}

// Whether a side equals the engine's SIDE member `member` ("BUY", "SELL").
bool is_side(py::handle side, const char* member);
// Whether a position effect equals the package's POSITION_EFFECT member `member`.
bool is_effect(py::handle effect, const char* member);

// A property whose getter passes through the package's value guard first.
template <typename Getter>
void def_guarded_property(qv::ClassBuilder& cls, const char* name, Getter&& get, const char* doc = nullptr) {
  cls.def_decorated_property(name, imports().update_invalid_nan, std::forward<Getter>(get), doc);
}

}  // namespace futures_holding
