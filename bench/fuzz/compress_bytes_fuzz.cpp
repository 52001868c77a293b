// Fuzz target: the sizes compressed input declares (raw snappy preamble, LZ4
// frame header and blocks), read before anything is decompressed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/mod/tradeapi/sdk/common/compress_bytes.hpp"

namespace codec = qv::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // A snappy length is a 32-bit value read from at most five bytes; writing it
  // back as the shortest varint and reading that gives the same value.
  if (auto length = codec::snappy_declared_length(input)) {
    if (*length > 0xFFFFFFFFu) __builtin_trap();
    std::string varint;
    uint64_t v = *length;
    do {
      varint += static_cast<char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
      v >>= 7;
    } while (v);
    auto again = codec::snappy_declared_length(varint);
    if (!again || *again != *length) __builtin_trap();
  }

  // LZ4: only a frame has a size; the block bound is whole blocks of 64 KiB
  // to 4 MiB, no more blocks than the input has room for, and the verdict
  // follows the two sizes.
  codec::Lz4FrameSize frame = codec::lz4_frame_size(input);
  if (!frame.is_frame && (frame.declared || frame.block_bound != 0)) __builtin_trap();
  if (frame.block_bound % (uint64_t{64} << 10) != 0) __builtin_trap();
  if (frame.block_bound > (uint64_t(size) / 4 + 1) * (uint64_t{4} << 20)) __builtin_trap();
  bool within = codec::lz4_frame_within(frame);
  bool expected = !(frame.declared && *frame.declared > codec::kMaxUncompressed) &&
                  frame.block_bound <= codec::kMaxUncompressed;
  if (within != expected) __builtin_trap();
  return 0;
}
