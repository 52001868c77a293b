// What the parts of OptionsHolding share: the two sides and their field
// names, the module's globals, and the values one part computes for another.
//
// The holding keeps every field in its instance dictionary, where the options
// account saves, restores and reads them, so each value is computed from those
// fields when it is read; nothing is cached.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "qv/class_builder.hpp"
#include "qv/lots.hpp"
#include "qv/number.hpp"

namespace options_holding {
namespace py = pybind11;
using qv::Number;

// The long side is named "buy" in fields and members, the short side "sell",
// whatever the side of the fill that changed them.
enum class Side { Long, Short };

struct SideFields {
  const char* old_list;
  const char* today_list;
  const char* avg_open_price;
  const char* transaction_cost;
  const char* history;
  const char* realized_pnl_before_settle;
  const char* realized_pnl;
  const char* avg_holding_price_before_settle;
  const char* old_pnl;
};
const SideFields& fields(Side side);

// The module's own globals (SIDE, POSITION_EFFECT, Environment, ...), read at
// each use as a Python module's functions read theirs, so a test or a caller
// that replaces one is heard.
void remember_module(py::module_ module);
py::object global(const char* name);
py::object environment();
// Whether the engine's side `value` is SIDE.<name> (`value == SIDE.<name>`).
bool is_side(py::handle value, const char* name);

// The contract's instrument record and its multiplier, fetched on every read.
py::object instrument(py::handle self);
Number contract_multiplier(py::handle self);

// Quantities (sums of the lot quantities, from the integer 0).
Number old_quantity(py::handle self, Side side);
Number today_quantity(py::handle self, Side side);
Number side_quantity(py::handle self, Side side);
// A side's lots, the old lot first, then today's in list order.
std::vector<qv::Lot> side_lots(py::handle self, Side side);

// The price the holding reports in the current phase (NaN possible).
py::object last_price(py::handle self);
// A cached price counts as present exactly when it equals itself.
bool is_present(py::handle price);

// Money values.
Number holding_cost(py::handle self, Side side);
Number total_margin(py::handle self);
Number avg_holding_price(py::handle self, Side side);
Number side_pnl(py::handle self, Side side);
Number daily_pnl(py::handle self, Side side);

// A property getter of one side's value, as a Python object.
template <Number (*value)(py::handle, Side), Side side>
py::object side_property(py::object self) {
  return value(self, side).to_python();
}

// The pair of properties "buy_..." and "sell_..." of one side value.
template <Number (*value)(py::handle, Side)>
void add_side_properties(qv::ClassBuilder& cls, const char* long_name, const char* short_name) {
  cls.def_property(long_name, &side_property<value, Side::Long>)
      .def_property(short_name, &side_property<value, Side::Short>);
}

// The members of each part, added to the class in this order.
void add_identity(qv::ClassBuilder& cls);
void add_quantities(qv::ClassBuilder& cls);
void add_money_values(qv::ClassBuilder& cls);
void add_trade_application(qv::ClassBuilder& cls);
void add_prices_and_phases(qv::ClassBuilder& cls);
void add_settlement(qv::ClassBuilder& cls);
void add_state_and_rows(qv::ClassBuilder& cls);

}  // namespace options_holding
