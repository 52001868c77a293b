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

template <Text field, bool subtract>
void update_field(py::handle obj, py::handle amount) {
  py::object value = get<field>(obj);
  const Number current = Number::from(value);
  const Number change = Number::from(amount);
  if (!current.is_object() && !change.is_object()) {
    set<field>(obj, (subtract ? current - change : current + change).to_python());
    return;
  }
  PyObject* result = subtract ? PyNumber_InPlaceSubtract(value.ptr(), amount.ptr())
                              : PyNumber_InPlaceAdd(value.ptr(), amount.ptr());
  if (result == nullptr) throw py::error_already_set();
  set<field>(obj, py::reinterpret_steal<py::object>(result));
}

}  // namespace detail

template <Text field>
void add_to(py::handle obj, py::handle amount) {
  detail::update_field<field, false>(obj, amount);
}

template <Text field>
void subtract_from(py::handle obj, py::handle amount) {
  detail::update_field<field, true>(obj, amount);
}

}  // namespace qv
