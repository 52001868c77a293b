// Time keys read out of a container and compared exactly.
//
// The searches compare a caller's value with the keys of a container (a numpy
// array, a bcolz table, any object indexed by row). numpy would turn an int64
// key and a float64 value into two floats before comparing them, so a key one
// nanosecond away from a float-rounded value would compare equal. Here an
// integer and a float are compared as the numbers they are; anything that is
// neither goes to the host's own `<` and `==`.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

#include "qv/number.hpp"

namespace cal {
namespace py = pybind11;

// A key or a caller's value as a number compared exactly (`<` and `==` of
// qv::Number): numpy's integer and float scalars become plain integers and
// doubles; anything else is kept for the host to compare.
using Key = qv::Number;
Key key_of(py::handle value);

using CellReader = Key (*)(const char* cell);

// The keys of a container, read one cell at a time: row `i` of a 1-D
// container, or the cell [i, 0] of a 2-D one. A numpy array of plain numbers
// is read straight from its buffer; every other container, and every cell the
// buffer cannot answer (out of range, no column 0), is read by the host's
// indexing so that its own error is raised.
//
// The buffer is held for the column's whole life. numpy lets code that runs
// in between (a caller's value compared by the host) resize the array in
// place even while its buffer is held, so after any such call `reread()`
// takes the buffer again before the next cell is read from it.
class KeyColumn {
 public:
  KeyColumn(py::handle container, bool two_dimensional);
  ~KeyColumn();
  KeyColumn(const KeyColumn&) = delete;
  KeyColumn& operator=(const KeyColumn&) = delete;

  Key at(Py_ssize_t row) const;
  // The row count (the host's len()).
  Py_ssize_t size() const;
  // Takes the container's buffer afresh: to be called after host code ran
  // that may have moved or resized it.
  void reread();

 private:
  Key by_host(Py_ssize_t row) const;
  void take_buffer();
  void release_buffer();

  py::handle container_;
  bool two_dimensional_;
  bool is_array_ = false;
  // The buffer held while it can be read directly (`data_` set).
  Py_buffer view_{};
  const char* data_ = nullptr;
  Py_ssize_t rows_ = 0;
  Py_ssize_t stride_ = 0;
  CellReader read_ = nullptr;
};

}  // namespace cal
