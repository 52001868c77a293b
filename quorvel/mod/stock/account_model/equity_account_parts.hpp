// The pieces of the stock account class, one source file per concern.
//
// The module body binds the names the account takes from the engine and the
// package at import (`Environment`, `EVENT`, `SIDE`, `order_shares`, ...) as
// module globals; the methods look them up there when they run, as a Python
// method resolves its globals, so a test that replaces one is seen.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/class_builder.hpp"
#include "qv/module_globals.hpp"

namespace equity_account {
namespace py = pybind11;

// The module's globals: `global.get<"EVENT">()` reads the module attribute now.
extern qv::ModuleGlobals global;

// Construction, listeners, state, text form and the value properties.
void add_state_members(qv::ClassBuilder& cls);
// Orders, fills, replay and loading a holding.
void add_order_members(qv::ClassBuilder& cls);
// Before-trading refresh, last prices and the daily settlement.
void add_daily_members(qv::ClassBuilder& cls);
// Dividends, coupons and splits.
void add_dividend_members(qv::ClassBuilder& cls);

}  // namespace equity_account
