// Fields of the bar and tick views, read and written in the instance dictionary.
//
// The views keep their fields in the instance `__dict__` (their `__getitem__`
// reads it, callers list it) and read them on every bar. The host's generic
// attribute access looks the name up along the type's MRO first, to honour a
// data descriptor, and only then reaches the dictionary. When the type uses the
// generic attribute access for reading and writing, and nothing along its MRO
// defines a data descriptor of that name, the dictionary is the only place the
// attribute can be read from or written to, so it is used directly.
//
// The verdict per name is the one `qv::get`/`qv::set` keep; the verdict for a
// set of names is kept for the last type seen and checked against the type's
// version tag, which any change to the type or its bases renews. A subclass
// with a property or a slot of one of the names, or a `__getattribute__` or
// `__setattr__` of its own, is served by the host's attribute access (a
// `__getattr__` only answers names the dictionary lacks).
//
//   py::object record = qv::get<"_data">(self);      // self._data
//   using Fields = instance_dict::Fields<"_dt", "_data">;
//   Fields::assign(self, {dt, data});                           // self._dt = dt; self._data = data
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <span>

#include "qv/kept.hpp"
#include "qv/names.hpp"

namespace instance_dict {
namespace py = pybind11;

namespace detail {

using Names = std::span<PyObject* const>;
using Values = std::span<const py::handle>;

// Whether instances of a type keep the attributes of a set of names in their
// dictionary and nowhere else, for the type and version tag in `type`.
struct Verdict {
  qv::ClassVersion type;  // the type and version judged
  bool direct = false;
};

// Whether `qv::get`/`qv::set` read and write `text` in the instance dictionary
// itself on `type` (their per-name verdict, native/qv/names.hpp).
template <qv::Text text>
bool dict_alone(PyTypeObject* type) {
  const qv::detail::FieldPlace& place = qv::detail::field_place<text>(type);
  return place.instance_dict && place.writes_direct;
}

// The verdict for a whole set of names, kept for the last type seen.
template <qv::Text... texts>
bool in_dict_only(PyTypeObject* type) {
  static Verdict verdict;
  if (verdict.type.matches(type)) return verdict.direct;
  const bool direct = (dict_alone<texts>(type) && ...);
  verdict = {qv::ClassVersion::of(type), direct};  // the lookups gave the type its version tag
  return direct;
}

// A dictionary of `names`, in order, each None: the dictionary of a new
// instance once they are assigned None.
py::object make_blank(Names names);

// `obj.<names[i]> = values[i]` in order, for an object that keeps them in its
// dictionary only: a new instance gets its dictionary whole, made from `blank`
// (`make_blank(names)`); any other instance is assigned through the host.
void store(py::handle obj, Names names, Values values, py::handle blank);

// `obj.<names[i]> = values[i]` in order, through the host.
void set_attributes(py::handle obj, Names names, Values values);

}  // namespace detail

// Fields assigned together, in the order named.
template <qv::Text... texts>
struct Fields {
  using Values = std::array<py::handle, sizeof...(texts)>;

  // `obj.<texts[0]> = values[0]`, then the next, as a run of assignments does.
  static void assign(py::handle obj, const Values& values) {
    static PyObject* const names[] = {qv::name<texts>().ptr()...};
    if (detail::in_dict_only<texts...>(Py_TYPE(obj.ptr()))) {
      const py::object& blank = qv::kept_for_process([] { return detail::make_blank(names); });
      detail::store(obj, names, values, blank);
    } else {
      detail::set_attributes(obj, names, values);
    }
  }
};

}  // namespace instance_dict
