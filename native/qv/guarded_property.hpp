// Guarded properties: `@property` over a value guard's getter, read fast.
//
// A property made over what a value guard (`@update_invalid_nan`) returned for
// one of the system's getters is read, from Python as from C++, by calling the
// getter's C++ body first. A result the guard certainly hands back unchanged
// (`qv::guard_keeps`: a finite float, numpy's float64 and other float
// subclasses included, or an int within 64 bits) is the answer; anything else
// (no value, an infinity, None, an error) is read again through the guard,
// which decides. A read by `sum(h.market_value for h in ...)` thus
// costs no frame of the guard's Python wrapper.
//
// The property is an instance of a subclass of `property` shared by every
// module: `fget` is the guard's getter, `__doc__` its text, and
// `isinstance(..., property)` holds; reads through the class, `__get__`
// called by hand, `fset` and deletion behave as the plain property's.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// `property(guarded)` of the shared subclass; `guarded` is what a guard made
// of one of the system's fast getters, recorded by `qv::note_guarded_getter`.
py::object make_guarded_property(py::handle guarded);

// The shared subclass of `property` (made by the first module that asks).
PyTypeObject* guarded_property_type();

}  // namespace qv
