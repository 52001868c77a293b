// FuturesHolding: the position of one futures contract in a futures account.
//
// A long side (buy in names) and a short side (sell in names), each held as an
// old lot list (the one lot a settlement leaves) and a today lot list. The
// holding's own fields live in slots under their private names (the lot lists
// are Python lists, changed in place): the engine's futures account, saved
// states and display code read and write them as attributes. Each source file
// adds the members of one area to the class.
//
// Members read one another as the instance answers them: see
// futures_holding_members.hpp.
#pragma once
#include <pybind11/pybind11.h>

#include <utility>

#include "qv/class_builder.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"
#include "qv/python.hpp"

namespace futures_holding {
namespace py = pybind11;
using qv::Number;

// The names the module imports when it loads.
struct Imports {
  py::object base_position;        // tvquant.model.base_position.BasePosition
  py::object side;                 // tvquant.const.SIDE
  py::object default_account_type; // tvquant.const.DEFAULT_ACCOUNT_TYPE
  py::object position_effect;      // quorvel.mod.stock.utils.const.POSITION_EFFECT
  py::object instrument_type;      // quorvel.mod.stock.model.INSTRUMENT_TYPE
  py::object update_invalid_nan;   // quorvel.mod.stock.utils.update_invalid_nan
  // Members compared on every fill, taken once: an enumeration's members and
  // their values cannot be reassigned.
  py::object buy;                  // SIDE.BUY
  py::object sell;                 // SIDE.SELL
  py::object open;                 // POSITION_EFFECT.OPEN
  py::object close;                // POSITION_EFFECT.CLOSE
  py::object close_today;          // POSITION_EFFECT.CLOSE_TODAY
  py::object close_only_today;     // POSITION_EFFECT.CLOSE_ONLY_TODAY
  py::object futures_type;         // INSTRUMENT_TYPE.FUTURES.value
  py::object bond_futures_type;    // INSTRUMENT_TYPE.BOND_FUTURES.value
};

const Imports& imports();
void set_imports(Imports names);

// The names one side's fields and members go by: "buy" in a field name is the
// long side, "sell" the short side, whatever the side of the fill.
struct LongSide {
  static constexpr qv::Text old_lots{"_buy_old_holding_list"};      // lots left by the last settlement
  static constexpr qv::Text today_lots{"_buy_today_holding_list"};  // lots opened since
  static constexpr qv::Text old_quantity{"buy_old_quantity"};       // contracts in the old lots
  static constexpr qv::Text today_amount{"long_today_amount"};      // contracts in today's lots
  static constexpr qv::Text amount{"long_amount"};                  // contracts held, old and today's
  static constexpr qv::Text avg_open_price{"_buy_avg_open_price"};  // running average opening price
  static constexpr qv::Text transaction_cost{"_buy_transaction_cost"};  // cost since the last settlement
  static constexpr qv::Text realized_pnl{"_buy_realized_pnl"};     // closes' profit since the last settlement
  static constexpr qv::Text realized_pnl_member{"buy_realized_pnl"};
  static constexpr qv::Text holding_cost{"_buy_holding_cost"};      // value of the lots at their own prices
  static constexpr qv::Text avg_holding_price{"buy_avg_holding_price"};
  static constexpr qv::Text holding_pnl{"buy_holding_pnl"};
  static constexpr qv::Text margin{"long_margin"};                  // margin of the side
  static constexpr qv::Text margin_rate{"long_margin_rate"};        // the broker's rate for the side
  static constexpr qv::Text broker_side{"long"};                    // the side's name for the broker
  static constexpr qv::Text pnl{"buy_pnl"};                         // profit since opening
  static constexpr qv::Text cost_basis{"long_cost_basis"};          // the average opening price, as shown
  static constexpr const char* direction = "LONG";                  // the side in display rows
};

struct ShortSide {
  static constexpr qv::Text old_lots{"_sell_old_holding_list"};
  static constexpr qv::Text today_lots{"_sell_today_holding_list"};
  static constexpr qv::Text old_quantity{"sell_old_quantity"};
  static constexpr qv::Text today_amount{"short_today_amount"};
  static constexpr qv::Text amount{"short_amount"};
  static constexpr qv::Text avg_open_price{"_sell_avg_open_price"};
  static constexpr qv::Text transaction_cost{"_sell_transaction_cost"};
  static constexpr qv::Text realized_pnl{"_sell_realized_pnl"};
  static constexpr qv::Text realized_pnl_member{"sell_realized_pnl"};
  static constexpr qv::Text holding_cost{"_sell_holding_cost"};
  static constexpr qv::Text avg_holding_price{"sell_avg_holding_price"};
  static constexpr qv::Text holding_pnl{"sell_holding_pnl"};
  static constexpr qv::Text margin{"short_margin"};
  static constexpr qv::Text margin_rate{"short_margin_rate"};
  static constexpr qv::Text broker_side{"short"};
  static constexpr qv::Text pnl{"sell_pnl"};
  static constexpr qv::Text cost_basis{"short_cost_basis"};
  static constexpr const char* direction = "SHORT";
};

// The fields every holding keeps in its slots, in the order the saved state
// and the constructor name them.
using HoldingFields =
    qv::Fields<"_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list",
               "_sell_today_holding_list", "_buy_transaction_cost", "_sell_transaction_cost", "_buy_realized_pnl",
               "_sell_realized_pnl", "_buy_avg_open_price", "_sell_avg_open_price", "_settle_price", "_is_settled",
               "_is_trading", "_position_days", "_max_profit_rate">;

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
inline Number number(py::handle self, const char* name) { return Number::from(qv::attr(self, name)); }

// `first` + `second` and `first` − `second`, each read from the instance, the
// left one first.
Number sum_of(py::handle self, const char* first, const char* second);
Number difference_of(py::handle self, const char* first, const char* second);

// Getters of `first` + `second` and `first` − `second`.
inline auto sum_getter(const char* first, const char* second) {
  return [first, second](py::handle self) { return sum_of(self, first, second).to_python(); };
}
inline auto difference_getter(const char* first, const char* second) {
  return [first, second](py::handle self) { return difference_of(self, first, second).to_python(); };
}

// A getter of the field `name` as it is.
template <qv::Text name>
py::object field_getter(py::handle self) {
  return qv::get<name>(self);
}

// Whether a fill's or an order's side is SIDE.BUY, as `side == SIDE.BUY` says.
inline bool is_buy(py::handle side) { return qv::equals(side, imports().buy); }
// Whether a position effect equals `member`, one of the package's POSITION_EFFECT members.
inline bool is_effect(py::handle effect, py::handle member) { return qv::equals(effect, member); }

// A property whose getter passes through the package's value guard first.
template <typename Getter>
void def_guarded_property(qv::ClassBuilder& cls, const char* name, Getter&& get, const char* doc = nullptr) {
  cls.def_decorated_property(name, imports().update_invalid_nan, std::forward<Getter>(get), doc);
}

}  // namespace futures_holding
