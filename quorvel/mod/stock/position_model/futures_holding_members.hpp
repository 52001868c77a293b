// FuturesHolding: how members read one another.
//
// Members read one another as the instance answers them, so that a subclass
// overriding a property, or a property replaced on the class, is seen by the
// members built on it, and the package's value guard on some getters is passed
// on every such read. On an instance of the class exactly as this module made
// it, the host's lookup could only end at our own getter, so such a read calls
// the getter's C++ body straight away (a guarded one through `qv::get`, which
// enters the guard only for a result it might change): `Holding` tells which,
// `read_number` and `read_guarded` read.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>

#include "futures_holding.hpp"
#include "qv/names.hpp"
#include "qv/number.hpp"

namespace futures_holding {

// The class this module made, recorded once complete (version 0 when its
// members must always be read through the host).
inline qv::ClassVersion own_class;

// Records the finished class.
void adopt_class(py::handle cls);

// One holding as its members see it.
class Holding {
 public:
  explicit Holding(py::handle self) : self_(self), own_(own_class.matches(Py_TYPE(self.ptr()))) {}
  py::handle self() const { return self_; }
  // Whether members may be read straight from their C++ bodies.
  bool own() const { return own_; }

 private:
  py::handle self_;
  bool own_;
};

inline Number as_number(const Number& value) { return value; }
inline Number as_number(py::handle value) { return Number::from(value); }
inline py::object as_python(const Number& value) { return value.to_python(); }
inline py::object as_python(py::object value) { return value; }

// `self.<member>` as a number, where `body` is the member's getter body.
template <qv::Text member, auto body>
Number read_number(const Holding& holding) {
  if (holding.own()) return as_number(body(holding));
  return Number::from(qv::get<member>(holding.self()));
}

// `self.<member>` for a member behind the package's value guard: `qv::get`
// calls the getter's body and enters the guard only for a result the guard
// might change.
template <qv::Text member>
py::object read_guarded(const Holding& holding) {
  return qv::get<member>(holding.self());
}

// The property getter over a member's body.
template <auto body>
py::object getter(py::handle self) {
  return as_python(body(Holding(self)));
}

// ---- members read by members of other areas, each as `self.<member>` ---------------------------

Number contract_multiplier(const Holding& holding);
template <typename Side> Number old_quantity(const Holding& holding);
template <typename Side> Number today_amount(const Holding& holding);
template <typename Side> Number amount(const Holding& holding);
template <typename Side> Number margin_rate(const Holding& holding);
template <typename Side> Number holding_cost(const Holding& holding);
template <typename Side> Number avg_holding_price(const Holding& holding);
Number margin(const Holding& holding);
inline py::object last_price(const Holding& holding) { return read_guarded<"last_price">(holding); }

// The contract multiplier, asked of the engine once per computation and only
// when a lot needs it (a side without lots asks nothing).
class ContractMultiplier {
 public:
  explicit ContractMultiplier(const Holding& holding) : holding_(holding) {}
  Number operator()() {
    if (!value_) value_ = contract_multiplier(holding_);
    return *value_;
  }

 private:
  const Holding& holding_;
  std::optional<Number> value_;
};

// ---- lot lists ---------------------------------------------------------------------------------

// The contracts in one lot list, added up in list order from the integer 0.
Number lot_quantity(py::handle lots);

// Σ price × quantity × multiplier over the old lots, then today's, in list
// order from the integer 0; every lot at `at_price` when one is given. Every
// lot is read before the multiplier is asked, once and only if there is a lot.
Number lots_value(py::handle old_lots, py::handle today_lots, ContractMultiplier& multiplier,
                  const std::optional<Number>& at_price = std::nullopt);

}  // namespace futures_holding
