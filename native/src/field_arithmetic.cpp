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
  PyObject* result = subtract ? PyNumber_InPlaceSubtract(value.ptr(), amount.ptr())
                              : PyNumber_InPlaceAdd(value.ptr(), amount.ptr());
  if (result == nullptr) throw py::error_already_set();
  set_named(field, obj, py::reinterpret_steal<py::object>(result));
}

}  // namespace qv::detail
