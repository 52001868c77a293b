// `obj.<field> += amount` and `obj.<field> -= amount` on hot paths (cash,
// quantities, costs), as the Python statements do: plain ints and floats are
// computed in C++ by Python's rules (`qv::Number`), anything else (numpy
// scalars, Decimal, big ints) through the host's in-place operators.
//
//   qv::subtract_from<"_total_cash">(account, cost);
#pragma once
#include <pybind11/pybind11.h>

#include "qv/names.hpp"
#include "qv/number.hpp"

namespace qv {

namespace detail {

// The shared body of both, for one field (native/qv/names.hpp, NamedField).
void update_field(NamedField& field, py::handle obj, py::handle amount, bool subtract);

}  // namespace detail

template <Text field>
void add_to(py::handle obj, py::handle amount) {
  detail::update_field(detail::named_field<field>(), obj, amount, false);
}

template <Text field>
void subtract_from(py::handle obj, py::handle amount) {
  detail::update_field(detail::named_field<field>(), obj, amount, true);
}

}  // namespace qv
