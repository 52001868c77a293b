// Reading jsonpickle text of a saved state without running code.
//
// jsonpickle can describe any object: a class to import and fill, a function to
// call with arguments. A saved state comes from a file or a store that others
// can write, so reading it must never import or call what the text names. The
// reader takes only plain JSON values and the tagged forms jsonpickle writes
// for the values the system's states hold:
//
//   {"py/tuple": [...]}, {"py/set": [...]}, {"py/id": n} (a value met before)
//   datetime.date, datetime.datetime, datetime.time (with a fixed-offset
//     datetime.timezone), in jsonpickle's {"py/object": ..., "__reduce__": ...}
//   datetime.timedelta
//   numpy bool, integer and floating scalars (prices taken from bar arrays)
//
// each in exactly the shape jsonpickle writes it. The whole text is checked
// before any value is built; anything else raises ValueError naming the tag,
// the class or function it names and where it sits, and nothing is built.
// What it builds is what `jsonpickle.loads` builds for the same text, shared
// values (py/id) included.
#pragma once
#include <pybind11/pybind11.h>

namespace qv {
namespace py = pybind11;

// The values of the jsonpickle text `text` (a str).
py::object read_saved_json(py::handle text);

}  // namespace qv
