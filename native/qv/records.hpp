// Helpers shared by the records the engine saves and numbers (orders, trades,
// holdings): ids drawn from a class-wide iterator and enumeration members kept
// in state dictionaries by name.
#pragma once
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "qv/class_builder.hpp"
#include "qv/names.hpp"

namespace qv {
namespace py = pybind11;

// The record class a module made, as the host knows it once complete: a
// creation through exactly that class, unchanged since, may skip the host's
// generic paths (the caller knows what `__init__` and the id method do).
class OwnClass {
 public:
  // Records the finished class (its version tag taken now).
  void adopt(py::handle cls);
  // Whether `cls` is the adopted class, unchanged.
  bool is(py::handle cls) const;

 private:
  ClassVersion class_;
};

// The empty tuple, kept.
py::handle empty_tuple();

// `next_record_id` for the module's own class, unchanged: when the draw
// stores a new iterator on the class (the first draw, or one after the
// iterator ran out), that change of the class is the draw's own, and the class
// is recorded again so that later creations keep their shortcut.
py::object next_own_record_id(py::handle cls, OwnClass& own, const char* attribute);

// A new record of `cls`. For the module's own class, unchanged, the instance
// is made as `object.__new__(cls)` and `init_fields` is called on it instead
// of dispatching to `__init__` through the host; any other class (a subclass,
// a changed class) is called as `cls()`.
template <typename InitFields>
py::object new_record(py::handle cls, const OwnClass& own, InitFields init_fields) {
  if (!own.is(cls)) return call(cls);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // The class's own `__new__` (the host's `object.__new__`), as `cls()` runs it.
  py::object made = checked(type->tp_new(type, empty_tuple().ptr(), nullptr));
  init_fields(py::handle(made));
  return made;
}

// The next id of the iterator held in the class attribute `attribute` of `cls`
// (found on `cls` or a base class). When the attribute is missing, or the
// iterator is exhausted, a new iterator from the engine's `id_gen()` is stored
// on `cls` and drawn from. Any other error of the iterator propagates and the
// iterator stays: the engine's iterators all draw from one process-wide
// counter, and replacing them only in these two cases keeps every id of the
// process distinct (the accounts skip trade ids they have already applied).
// Draws are serialised across threads and never give an id that a restored
// state holds (qv/record_ids.hpp).
py::object next_record_id(py::handle cls, const char* attribute);

// A member as saved in a state dictionary: its `name`.
py::object enum_name(py::handle member);

// The member of `enum_class` named `name`, from its `__members__`; an unknown
// name raises the host's KeyError.
py::object enum_member(py::handle enum_class, py::handle name);

// A new dictionary of `obj`'s attributes (fields or properties), read in the
// order given and kept under their keys: {key: obj.<attribute>, ...}. For
// state dictionaries and the dictionaries that text forms show.
py::dict attribute_dict(py::handle obj,
                        std::initializer_list<std::pair<const char*, const char*>> keys_and_attributes);

// Adds the static methods records expose for their state dictionaries:
// `_enum_to_str(v)` (enum_name) and `_str_to_enum(enum_class, s)` (enum_member).
void def_enum_state_methods(ClassBuilder& record);

}  // namespace qv
