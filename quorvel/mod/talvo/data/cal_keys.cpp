#include "cal_keys.hpp"

#include <cstring>
#include <type_traits>

#include "numpy_scalars.hpp"
#include "qv/ordinary_error.hpp"
#include "qv/python.hpp"

namespace cal {
namespace {

// A cell of a plain numpy type, as the exact number it holds.
template <typename T>
Key read_cell(const char* cell) {
  T value;
  std::memcpy(&value, cell, sizeof value);
  if constexpr (std::is_floating_point_v<T>) return Key::real(static_cast<double>(value));
  else return Key::integer(static_cast<std::int64_t>(value));
}

// The reader of a buffer format code; none for a type that may not fit an
// int64 or a double (uint64, long double) or is not a number.
CellReader reader_for(char code) {
  switch (code) {
    case 'b': return &read_cell<signed char>;
    case 'h': return &read_cell<short>;
    case 'i': return &read_cell<int>;
    case 'l': return &read_cell<long>;
    case 'q': return &read_cell<long long>;
    case 'B': return &read_cell<unsigned char>;
    case 'H': return &read_cell<unsigned short>;
    case 'I': return &read_cell<unsigned int>;
    case 'f': return &read_cell<float>;
    case 'd': return &read_cell<double>;
    default: return nullptr;
  }
}

}  // namespace

Key key_of(py::handle value) {
  PyObject* v = value.ptr();
  if (!PyFloat_CheckExact(v) && !PyLong_Check(v)) {
    switch (numpy_scalars::kind_of(value)) {
      case numpy_scalars::Kind::Integer:
        return Key::from(qv::checked(PyNumber_Index(v)));  // an int past 64 bits is kept for the host
      case numpy_scalars::Kind::Float:
        return Key::real(numpy_scalars::float_of(value));
      case numpy_scalars::Kind::Other:
        break;
    }
  }
  return Key::from(value);
}

KeyColumn::KeyColumn(py::handle container, bool two_dimensional)
    : container_(container), two_dimensional_(two_dimensional) {
  is_array_ = numpy_scalars::is_array(container);
  if (is_array_) take_buffer();
}

KeyColumn::~KeyColumn() { release_buffer(); }

void KeyColumn::release_buffer() {
  if (!data_) return;
  PyBuffer_Release(&view_);
  data_ = nullptr;
  rows_ = stride_ = 0;
  read_ = nullptr;
}

void KeyColumn::take_buffer() {
  Py_buffer view;
  // by hand: a refused buffer is an answer (object arrays, datetimes): the host reads those
  if (PyObject_GetBuffer(container_.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
    if (!qv::ordinary_error_pending()) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  const char* format = view.format ? view.format : "B";
  if (*format == '<' || *format == '=' || *format == '@') ++format;
  const CellReader read = format[0] != 0 && format[1] == 0 ? reader_for(format[0]) : nullptr;
  const int wanted_ndim = two_dimensional_ ? 2 : 1;
  if (!read || view.ndim != wanted_ndim || (two_dimensional_ && view.shape[1] <= 0)) {
    PyBuffer_Release(&view);
    return;
  }
  view_ = view;
  data_ = static_cast<const char*>(view.buf);
  rows_ = view.shape[0];
  stride_ = view.strides[0];
  read_ = read;
}

void KeyColumn::reread() {
  if (!is_array_) return;
  release_buffer();
  take_buffer();
}

Py_ssize_t KeyColumn::size() const {
  if (data_) return rows_;
  return qv::checked_status(PyObject_Size(container_.ptr()));
}

Key KeyColumn::at(Py_ssize_t row) const {
  if (!data_ || row < 0 || row >= rows_) return by_host(row);
  return read_(data_ + row * stride_);
}

Key KeyColumn::by_host(Py_ssize_t row) const {
  py::object index = two_dimensional_ ? py::object(py::make_tuple(row, 0)) : py::object(py::int_(row));
  return key_of(qv::checked(PyObject_GetItem(container_.ptr(), index.ptr())));
}

}  // namespace cal
