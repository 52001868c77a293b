// What compressed input says about its own size, read before anything is
// decompressed.
//
// A raw snappy block starts with the uncompressed length, and the snappy
// library allocates that much before looking further: nine bytes declaring
// 4 GiB are enough to make it try. An LZ4 frame may declare its content size,
// which the LZ4 library allocates at once, and without it every data
// block still decompresses to at most the frame's block size. Reading these
// fields first lets the codecs refuse a message whose output would pass
// `kMaxUncompressed` before any memory is spent on it.
//
// Plain C++ over bytes, with no Python, so a fuzz target can drive it alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::codec {

// The largest uncompressed message the codecs hand back: 256 MiB.
inline constexpr uint64_t kMaxUncompressed = uint64_t{256} << 20;

// The uncompressed length a raw snappy block declares in its preamble: a
// little-endian base-128 varint of at most five bytes whose value fits 32 bits.
// Empty when the preamble is cut short, longer than five bytes, or too large.
inline std::optional<uint64_t> snappy_declared_length(std::string_view data) {
  uint64_t value = 0;
  for (size_t i = 0; i < 5; ++i) {
    if (i >= data.size()) return std::nullopt;
    auto byte = static_cast<uint8_t>(data[i]);
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80u) == 0) {
      if (value > 0xFFFFFFFFu) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

struct Lz4FrameSize {
  bool is_frame = false;                // starts with the LZ4 frame magic number and a whole header
  std::optional<uint64_t> declared;     // the content size the header declares, when it does
  uint64_t block_bound = 0;             // at most this many bytes come out of the frame's blocks
};

namespace detail {
inline uint32_t read_le32(std::string_view data, size_t at) {
  return uint32_t(uint8_t(data[at])) | uint32_t(uint8_t(data[at + 1])) << 8 | uint32_t(uint8_t(data[at + 2])) << 16 |
         uint32_t(uint8_t(data[at + 3])) << 24;
}
}  // namespace detail

// Reads the first LZ4 frame's header and walks its blocks up to the end mark
// (or the end of the input). Every data block, compressed or stored, counts as
// one full block of the frame's maximum block size, so `block_bound` is an
// upper bound on what the frame decompresses to. An unknown block size code
// counts as the largest (4 MiB), erring towards refusing.
inline Lz4FrameSize lz4_frame_size(std::string_view data) {
  Lz4FrameSize size;
  constexpr uint32_t kMagic = 0x184D2204u;
  if (data.size() < 7 || detail::read_le32(data, 0) != kMagic) return size;
  auto flags = static_cast<uint8_t>(data[4]);
  auto descriptor = static_cast<uint8_t>(data[5]);
  bool has_content_size = flags & 0x08u;
  bool has_dictionary_id = flags & 0x01u;
  bool has_block_checksum = flags & 0x10u;
  size_t header = 4 + 2 + (has_content_size ? 8 : 0) + (has_dictionary_id ? 4 : 0) + 1;
  if (data.size() < header) return size;
  size.is_frame = true;
  if (has_content_size) {
    uint64_t declared = 0;
    for (size_t i = 0; i < 8; ++i) declared |= uint64_t(uint8_t(data[6 + i])) << (8 * i);
    size.declared = declared;
  }
  unsigned code = (descriptor >> 4) & 0x07u;
  uint64_t block_max = uint64_t{4} << 20;
  if (code >= 4 && code <= 7) block_max = uint64_t{1} << (8 + 2 * code);  // 64 KiB, 256 KiB, 1 MiB, 4 MiB
  size_t at = header;
  uint64_t blocks = 0;
  while (at + 4 <= data.size()) {
    uint32_t word = detail::read_le32(data, at);
    if (word == 0) break;  // the end mark
    ++blocks;
    uint64_t stored = word & 0x7FFFFFFFu;
    uint64_t next = uint64_t(at) + 4 + stored + (has_block_checksum ? 4 : 0);
    if (next > data.size()) break;  // a block cut short: counted, nothing follows it
    at = static_cast<size_t>(next);
  }
  size.block_bound = blocks * block_max;
  return size;
}

// Whether what the frame says lets it through: neither the declared content
// size nor the block bound passes `limit`.
inline bool lz4_frame_within(const Lz4FrameSize& size, uint64_t limit = kMaxUncompressed) {
  if (size.declared && *size.declared > limit) return false;
  return size.block_bound <= limit;
}

}  // namespace qv::codec
