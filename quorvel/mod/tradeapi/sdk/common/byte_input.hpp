// Reading the bytes of a Python value that the codecs take as input.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

#include "qv/python.hpp"

namespace qv::codec {
namespace py = pybind11;

// The contiguous bytes of a bytes-like value (bytes, bytearray, memoryview,
// arrays), held for as long as this object lives. Anything else raises the
// host's TypeError "a bytes-like object is required, not '<type>'".
class ByteInput {
 public:
  explicit ByteInput(py::handle value) {
    qv::checked_status(PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE));
  }
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;
  ~ByteInput() { PyBuffer_Release(&view_); }

  std::string_view bytes() const {
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
};

inline bool is_bytes_like(py::handle value) { return PyObject_CheckBuffer(value.ptr()) != 0; }

inline py::bytes to_bytes(std::string_view bytes) { return py::bytes(bytes.data(), bytes.size()); }

}  // namespace qv::codec
