// Lot lists of the futures and options holdings.
//
// A lot list is a Python list of (price, quantity) pairs, newest first: an
// opening fill inserts its lot at index 0 and a close takes lots from the end.
// The lists live in the holding's instance dictionary and travel in its saved
// state, so they stay Python lists; these helpers read them into C++ values
// once per computation and apply Python's number rules (qv::Number), so a sum
// of integer quantities is an int and the sum of no lots is the integer 0.
//
//   qv::Number held = qv::total_quantity(qv::read_lots(qv::get<"_buy_today_holding_list">(self)));
//   qv::Number uncovered = qv::take_oldest_first(today, wanted, [&](const qv::Lot& part) {...});
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <vector>

#include "qv/number.hpp"
#include "qv/names.hpp"

namespace qv {
namespace py = pybind11;

struct Lot {
  py::object price;  // the object as stored, so a rest lot keeps its type
  Number quantity;
};

// Each entry unpacked as exactly two values (the host's unpacking errors
// otherwise), in list order.
std::vector<Lot> read_lots(py::handle lot_list);

// A new (price, quantity) tuple.
py::tuple make_lot(py::handle price, const Number& quantity);

// The quantities added up in list order, starting from the integer 0.
Number total_quantity(const std::vector<Lot>& lots);

// The sum, in list order from the integer 0, of (price * quantity) * factor,
// asking `factor` again for each lot (it is not asked at all for no lots).
Number total_value(const std::vector<Lot>& lots, const std::function<Number()>& factor);

// Pops the oldest lot (the last one) of a non-empty list and takes at most
// `wanted` from it: `taken` holds the lot's price and the quantity taken;
// when the lot held more than `wanted`, `rest` is the quantity left of it.
struct Take {
  Lot taken;
  std::optional<Number> rest;
};
Take take_oldest(py::handle lots, const Number& wanted);

// Takes the old lot, the last lot of the list in `holder.<field>` (a settlement
// leaves at most one), when the list has one, even with nothing left to take:
// a lot of quantity 0 is dropped and a lot with a quantity comes back. The
// rest of a lot used in part becomes the only lot of a new list in the field.
// A list holding more lots (a restored state, a settlement without a price)
// gives them oldest first while `wanted` is left; the rest of a lot used in
// part then goes back at the end of the list, or into a new list when it was
// the last. `on_taken` receives each part taken; returns the quantity still wanted.
Number take_old_lot(py::handle holder, const char* field, Number wanted,
                    const std::function<void(const Lot&)>& on_taken);

// Settlement without a settle price: the side keeps every lot at its own
// price, today's lots (newest first) ahead of the old ones, so the oldest
// stays last and is closed first. A new list.
py::list lots_kept_unsettled(py::handle today_lots, py::handle old_lots);

// Tells the user that a contract's settlement found no price and its lots
// kept theirs.
void warn_missing_settle_price(py::handle order_book_id);

// The realised profit of closing `quantity` of a lot opened at `cost_price`:
// a buy closes a short lot and gains when the price has fallen,
// (cost − trade) × quantity × multiplier; a sell closes a long lot,
// (trade − cost) × quantity × multiplier.
Number realized_pnl(const Number& cost_price, const Number& trade_price, bool closing_buy, const Number& quantity,
                    const Number& multiplier);

// Takes lots oldest first until `wanted` is covered or the list is empty; the
// rest of a partly used lot goes back at the end of the list, so it is the
// next one taken. `on_taken` receives each part taken (price, quantity).
// Returns the quantity left uncovered (0 or less when fully covered). Both
// walks take at most as many steps as the list held lots when they started.
Number take_oldest_first(py::handle lots, Number wanted, const std::function<void(const Lot&)>& on_taken);

}  // namespace qv
