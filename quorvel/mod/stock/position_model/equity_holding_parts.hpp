// The members of EquityHolding, by concern; equity_holding.cpp assembles them
// into the class in the class's member order.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/field_arithmetic.hpp"
#include "qv/module_globals.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

namespace equity_holding {
namespace py = pybind11;

// The module's own names (`_`, `user_system_log`), read when a member runs.
extern qv::ModuleGlobals global;

// Names the module binds when it loads, kept for the members that use them.
struct Imports {
  py::object base_position;        // tvquant.model.base_position.BasePosition
  py::object default_account_type; // tvquant.const.DEFAULT_ACCOUNT_TYPE
  py::object side;                 // tvquant.const.SIDE
  py::object event;                // tvquant.events.EVENT
  py::object update_invalid_nan;   // quorvel.mod.stock.utils.update_invalid_nan
  py::object instrument_type;      // quorvel.mod.stock.model.INSTRUMENT_TYPE

  // Members read on every fill, order and price refresh, taken once by
  // `take_members` after the names above are bound.
  py::object buy, sell, convertible_bond, settlement, before_trading, post_before_trading;

  void take_members() {
    buy = side.attr(qv::name<"BUY">());
    sell = side.attr(qv::name<"SELL">());
    convertible_bond = instrument_type.attr(qv::name<"CBOND">()).attr(qv::name<"value">());
    settlement = event.attr(qv::name<"SETTLEMENT">());
    before_trading = event.attr(qv::name<"BEFORE_TRADING">());
    post_before_trading = event.attr(qv::name<"POST_BEFORE_TRADING">());
  }
};

// Whether `value` is `member` (a side or an event type), as `==` finds.
inline bool is_member(py::handle value, py::handle member) { return qv::same_member(value, member); }

// `self.<field> += amount` and `-=` (native/qv/field_arithmetic.hpp).
using qv::add_to;
using qv::subtract_from;

// Constructor, text form, loading from a dictionary, the properties derived
// from the fields, and the saved state.
void add_fields_and_state(qv::ClassBuilder& cls, const Imports& imports);

// Fills, settlement, the frozen quantity and the account type.
void add_fills(qv::ClassBuilder& cls, const Imports& imports);

// Splits, cash dividends and the sell-order reservation hooks.
void add_corporate_actions_and_order_hooks(qv::ClassBuilder& cls, const Imports& imports);

// Prices, valuation, the display row and the retired properties.
void add_prices_and_valuation(qv::ClassBuilder& cls, const Imports& imports);

}  // namespace equity_holding
