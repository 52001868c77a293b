// The members of EquityHolding, by concern; equity_holding.cpp assembles them
// into the class in the class's member order.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module_globals.hpp"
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
};

// `obj.<name>` read now, as an object that arithmetic and comparison take.
inline py::object get(py::handle obj, const char* name) { return obj.attr(qv::interned(name)); }

// `self.<field> += amount`, with the host's in-place addition.
inline void add_to(py::handle self, const char* field, py::handle amount) {
  py::object value = self.attr(qv::interned(field));
  value += amount;
  self.attr(qv::interned(field)) = value;
}

// `self.<field> -= amount`, with the host's in-place subtraction.
inline void subtract_from(py::handle self, const char* field, py::handle amount) {
  py::object value = self.attr(qv::interned(field));
  value -= amount;
  self.attr(qv::interned(field)) = value;
}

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
