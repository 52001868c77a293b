// Shared pieces of quorvel.mod.stock.data.equity_bar_store.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/module_globals.hpp"

namespace equity_bar_store {
namespace py = pybind11;

// The module's namespace, read at each call: the live quote proxy, pandas (and
// so the clock) and the instrument kinds may be replaced by a caller.
extern qv::ModuleGlobals globals;

// The tick store class, derived from the package's extra column store.
void add_tick_store(py::module_& m);

// get_valid_stock_date and get_valid_future_date.
void add_valid_dates(py::module_& m);

}  // namespace equity_bar_store
