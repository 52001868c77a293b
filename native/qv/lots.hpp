// Lot lists of the futures and options holdings, worked on in C++.
//
// A lot list is a Python list of lots, each a (price, quantity) pair; index 0
// holds the newest lot and the last element the oldest. The lists live in the
// holding's instance dictionary, where the account, saved states and display
// code read them, so they stay Python lists: these helpers read and change them
// in place, and do the arithmetic on qv::Number with Python's results (a sum of
// integer quantities stays an int, sums start from the integer 0 and run in
// list order, products are taken left to right).
//
// Closing takes the oldest lots first: the last lot of a list is removed, a part
// of it that is not needed goes back to the end of the list (so it is still the
// oldest and the next one taken), and every part taken is valued against its
// own lot price.
//
//   qv::lots::Deferred multiplier([&] { return self.attr("contract_multiplier"); });
//   qv::lots::Close close(quantity, trade_price, closing_buy, multiplier);
//   close.take_today(self.attr("_sell_today_holding_list"));
//   close.take_old(self, "_sell_old_holding_list");
//   close.realized();   // profit of what was taken; close.remaining() was not there to take
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>

#include "qv/number.hpp"

namespace qv::lots {
namespace py = pybind11;

struct Lot {
  Number price;
  Number quantity;
};

// `price, quantity = lot`: any two-element sequence; anything else fails with
// the host's own unpacking error.
Lot unpack(py::handle lot);

// The lot tuple (price, quantity).
py::tuple pack(const Number& price, const Number& quantity);

// Puts a new lot at index 0, the newest place.
void insert_newest(py::handle lots, py::handle lot);

// A number read from the engine at most once, when first needed: a list
// without lots asks the engine nothing, and an engine error surfaces only where
// the value is used.
class Deferred {
 public:
  explicit Deferred(std::function<py::object()> read) : read_(std::move(read)) {}
  const Number& get();

 private:
  std::function<py::object()> read_;
  std::optional<Number> value_;
};

// Σ quantity in list order, continuing from `total`.
Number quantity_sum(py::handle lots, Number total = Number(0));

// Σ price × quantity × multiplier in list order, continuing from `total`.
Number value_sum(py::handle lots, Deferred& multiplier, Number total = Number(0));

// Σ price × quantity × multiplier with one price for every lot (a settlement
// price), in list order, continuing from `total`.
Number value_sum_at(py::handle lots, const Number& price, Deferred& multiplier, Number total = Number(0));

// Profit of closing `consumed` contracts of a lot opened at `cost_price`. A buy
// closes a short lot and gains when the price has fallen:
// (cost − trade) × consumed × multiplier; a sell closes a long lot:
// (trade − cost) × consumed × multiplier.
Number realized_pnl(const Number& cost_price, const Number& trade_price, bool closing_buy, const Number& consumed,
                    const Number& multiplier);

// One closing fill taking lots of the opposite side, oldest first.
class Close {
 public:
  Close(Number quantity, Number trade_price, bool closing_buy, Deferred& multiplier);

  // Takes lots from the end of a today list while quantity is left to close
  // and the list has lots; the rest of a partly used lot goes back to the end.
  void take_today(py::handle lots);

  // Takes the old lot: the last lot of the holder's list `field`. It runs
  // whenever the list has a lot, also with nothing left to close, so a lot of
  // quantity 0 is dropped and a lot of a quantity comes back unchanged. When
  // the lot is used in part and was the only one, the field gets a new list
  // holding the rest. Settlement leaves one old lot; a list holding more (a
  // restored state, a settlement without a price) is taken lot by lot like a
  // today list while quantity is left.
  void take_old(py::handle holder, const char* field);

  // Profit of everything taken so far, started from the integer 0.
  const Number& realized() const { return realized_; }
  // Quantity asked for but not found in the lots.
  const Number& remaining() const { return remaining_; }
  // Quantity taken from the lots.
  Number closed() const { return quantity_ - remaining_; }

 private:
  // One lot removed from the end of a list: what it gives to the close, and
  // the rest to put back when it was used in part.
  struct Taken {
    Lot lot;
    Number consumed;
    std::optional<py::tuple> rest;
  };
  Taken take_last(py::handle lots);
  // Counts a taken part as closed and adds its profit; called after the rest
  // is back in place, so an engine error while valuing it loses no lot.
  void book(const Taken& taken);

  Number quantity_;
  Number remaining_;
  Number realized_{0};
  Number trade_price_;
  bool closing_buy_;
  Deferred& multiplier_;
};

}  // namespace qv::lots
