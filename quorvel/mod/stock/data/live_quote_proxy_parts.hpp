// Shared pieces of quorvel.mod.stock.data.live_quote_proxy.
#pragma once
#include <pybind11/pybind11.h>

#include "qv/module_globals.hpp"

namespace live_quote_proxy {
namespace py = pybind11;

inline const char* const kModule = "quorvel.mod.stock.data.live_quote_proxy";

// The module's namespace, read at each call (getters, completions, the
// factor cache, the loggers and the clock may be replaced by a caller).
extern qv::ModuleGlobals globals;

// `row.get(key, fallback)` of a row dictionary.
py::object member(py::handle row, const char* key, py::handle fallback);

// a / b as the host divides, except that a zero divisor gives NaN: a rate
// against a zero reference price is unknown, never infinite, and the bar
// it belongs to stays.
py::object ratio(py::handle a, py::handle b);

// The bar completions.
py::object data_fix(py::object symbol_dict, py::object last_data, py::object last_symbol_dict, py::object rm_mins);
py::object data_future_fix(py::object symbol_dict, py::object last_data);
py::object data_option_fix(py::object symbol_dict, py::object last_data, py::object last_symbol_dict);

// Today's adjustment factor and previous-close adjustment of a stock.
py::object real_factor(py::object symbol);
py::object real_pre_field(py::object symbol);

void add_getters(py::module_& m);

// Leaves the capsule through which the quote requests recognise the
// module's own completions (bound by the getters) and complete their rows
// over columns; called once the completions are in the module.
void share_row_completions(py::module_& m);

}  // namespace live_quote_proxy
