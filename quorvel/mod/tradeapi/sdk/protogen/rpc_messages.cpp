// quorvel.mod.tradeapi.sdk.protogen.rpc_messages: frames a protocol message
// with its full type name (`encode`) and takes the serialized message back out
// of such a frame (`decode`). The byte work is plain C++ in type_frame.hpp.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "qv/arguments.hpp"
#include "qv/module.hpp"
#include "qv/names.hpp"
#include "qv/python.hpp"

#include "../common/byte_input.hpp"
#include "type_frame.hpp"

namespace py = pybind11;
using qv::codec::ByteInput;

namespace {

py::object encode(py::object s) {
  py::object payload = qv::call_method<"SerializeToString">(s);
  py::object name = qv::call_method<"encode">(qv::get<"full_name">(qv::get<"DESCRIPTOR">(s)), "utf-8");
  ByteInput name_bytes(name);
  ByteInput payload_bytes(payload);
  if (name_bytes.bytes().size() > qv::codec::kMaxTypeNameBytes)
    qv::raise(qv::lookup("struct", "error"), "argument out of range");
  return qv::codec::to_bytes(qv::codec::type_frame(name_bytes.bytes(), payload_bytes.bytes()));
}

py::object decode(py::object s) {
  if (PyUnicode_Check(s.ptr()) || !qv::codec::is_bytes_like(s))
    qv::raise(PyExc_TypeError, "cannot convert '" + std::string(Py_TYPE(s.ptr())->tp_name) + "' object to bytes");
  size_t offset;
  {
    ByteInput frame(s);
    offset = qv::codec::type_frame_payload_offset(frame.bytes());
    if (PyBytes_CheckExact(s.ptr())) return qv::codec::to_bytes(frame.bytes().substr(offset));
  }
  // Other byte sequences (bytearray, memoryview) give a slice of their own type.
  return qv::checked(PySequence_GetSlice(s.ptr(), static_cast<Py_ssize_t>(offset), PY_SSIZE_T_MAX));
}

}  // namespace

QV_MODULE(rpc_messages, m) {
  qv::def_function(m, "encode", &encode, {{"s"}});
  qv::def_function(m, "decode", &decode, {{"s"}});
}
