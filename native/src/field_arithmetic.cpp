/*
 * Adds an amount to a named field of an object, or subtracts it, and writes the result back
 * through that same field.
 */
#include "qv/field_arithmetic.hpp"

namespace qv::detail {

void update_field(NamedField& field, py::handle obj, py::handle amount, bool subtract) {
  py::object value = get_named(field, obj);
  const Number current = Number::from(value);
  const Number change = Number::from(amount);
  if (!current.is_object() && !change.is_object()) {
    set_named(field, obj, (subtract ? current - change : current + change).to_python());
    return;
  }
  // When either side is an object number, the host's in-place add or subtract computes the result,
  // as `+=` or `-=` would.
  set_named(field, obj, checked(subtract ? PyNumber_InPlaceSubtract(value.ptr(), amount.ptr())
                                         : PyNumber_InPlaceAdd(value.ptr(), amount.ptr())));
}

}  // namespace qv::detail
