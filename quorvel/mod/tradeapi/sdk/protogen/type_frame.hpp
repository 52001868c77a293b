// A message framed with its full type name: u32 little-endian L = N + 1, the
// N bytes of the name, a NUL, then the serialized message to the end.
//
// Plain C++ over bytes, with no Python, so a fuzz target can drive it alone.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::codec {

// The longest type name a frame can carry: L = N + 1 must fit 32 bits.
inline constexpr uint64_t kMaxTypeNameBytes = 0xFFFFFFFFu - 1;

// The frame of `payload` under the type name `name` (at most
// kMaxTypeNameBytes bytes; the caller checks).
inline std::string type_frame(std::string_view name, std::string_view payload) {
  auto length = static_cast<uint32_t>(name.size() + 1);
  std::string frame;
  frame.reserve(4 + name.size() + 1 + payload.size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((length >> (8 * i)) & 0xFFu);
  frame.append(name);
  frame += '\0';
  frame.append(payload);
  return frame;
}

// Where the payload of `frame` starts: after the length field, the name and
// its NUL, as the length field says (read from the bytes present when fewer
// than four). Nothing is checked; a length that points at or past the end
// gives the end, so the payload is empty. The sum is taken in 64 bits: a
// length of FF FF FF FF must not wrap round to the start of the frame.
inline size_t type_frame_payload_offset(std::string_view frame) {
  uint64_t length = 0;
  size_t present = std::min<size_t>(4, frame.size());
  for (size_t i = 0; i < present; ++i) length |= uint64_t(uint8_t(frame[i])) << (8 * i);
  uint64_t offset = 4 + length;
  return offset >= frame.size() ? frame.size() : static_cast<size_t>(offset);
}

}  // namespace qv::codec
