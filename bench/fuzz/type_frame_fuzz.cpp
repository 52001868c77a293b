// Fuzz target: framing a message under its type name and finding the payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/mod/tradeapi/sdk/protogen/type_frame.hpp"

namespace codec = qv::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any input read as a frame: the payload starts where the length field
  // says, or is empty when that lies at or past the end.
  size_t offset = codec::type_frame_payload_offset(input);
  if (offset > size) __builtin_trap();
  uint64_t length = 0;
  for (size_t i = 0; i < 4 && i < size; ++i) length |= uint64_t(data[i]) << (8 * i);
  if (4 + length < size ? offset != 4 + length : offset != size) __builtin_trap();

  // Any input split into a name and a payload: the frame gives the payload back.
  if (size > 0) {
    size_t name_size = data[0] % size;
    std::string_view name = input.substr(1, name_size);
    std::string_view payload = input.substr(1 + name.size());
    std::string frame = codec::type_frame(name, payload);
    if (frame.size() != 4 + name.size() + 1 + payload.size()) __builtin_trap();
    if (std::string_view(frame).substr(codec::type_frame_payload_offset(frame)) != payload) __builtin_trap();
  }
  return 0;
}
