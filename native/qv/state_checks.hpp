// Checks of saved states before a restore takes them.
//
// A record or an account restores from a dictionary that may come from a file,
// a database or another process. Each value must be of the kind its own
// `get_state` writes; one that is not (None, a text or a list where cash or a
// quantity belongs) is refused with a TypeError naming the key, before any
// field changes, rather than failing later on a read.
//
//   py::object cash = qv::read_checked(state, "total_cash", qv::Kind::Number);
//   if (auto rate = qv::read_checked_if_present(state, "max_profit_rate", qv::Kind::Number)) ...
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string_view>

namespace qv {
namespace py = pybind11;

enum class Kind {
  Number,        // int or float, numpy numbers and Decimal included; not a bool
  FiniteNumber,  // a Number that is neither NaN nor infinite (cash, units: a NaN would spread through the book)
  Text,          // str
  OptionalText,  // str or None
  Id,            // an int (not a bool) or a text
  IdCollection,  // a list, tuple or set of ids
  Time,          // a date or date-time (pandas time stamps too), or None
  Flag,          // a bool (numpy's too)
  Mapping,       // a dict
  LotList,       // a list of (price, quantity) pairs of numbers
  TradeHistory,  // a list of (price, quantity, trading time, cost per unit) entries
};

// Whether `value` is of `kind`.
bool is_of_kind(py::handle value, Kind kind);

// Raises TypeError("state key '<key>' holds <type>, not <kind>") unless
// `value` is of `kind`; a number where a finite one belongs raises
// ValueError("state key '<key>' holds nan, not a finite number").
void check_kind(py::handle value, std::string_view key, Kind kind);

// `state[key]` (the host's KeyError when it is missing), checked for `kind`.
py::object read_checked(py::handle state, const char* key, Kind kind);

// The same for a key a state may leave out: nothing when it is absent.
std::optional<py::object> read_checked_if_present(py::handle state, const char* key, Kind kind);

}  // namespace qv
