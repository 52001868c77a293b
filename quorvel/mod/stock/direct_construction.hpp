// Calls of a class that go straight to its `__init__`.
//
// `BarObject(instrument, record)` runs once per instrument and bar. The host's
// call of a class packs the arguments into a tuple, calls `__new__`, looks
// `__init__` up on the type and calls it with the tuple unpacked again. For a
// class whose metaclass is `type`, whose `__new__` is `object`'s and whose
// `__init__` is a vector-call function, the same call is: allocate the
// instance, call `__init__` with the instance and the arguments as given, and
// require None back. The class's own vector call (`tp_vectorcall`, which
// subclasses do not inherit) does exactly that.
//
// What it relies on is checked against the class's version tag, renewed by
// any change to the class or its bases: a class given another `__init__` or
// `__new__` afterwards, or made abstract, is called the host's way again.
//
//   py::object bar_object = builder.finish();
//   direct_construction::enable(bar_object);
#pragma once
#include <pybind11/pybind11.h>

namespace direct_construction {
namespace py = pybind11;

// Makes calls of `cls` run its current `__init__` directly, as long as the
// class keeps it. Classes are kept for the life of the process.
void enable(py::handle cls);

}  // namespace direct_construction
