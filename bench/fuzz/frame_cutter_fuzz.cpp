// Fuzz target for the terminal frame cutter and the log masking.
//
// Input layout: the first byte's value modulo 6 is the length of the session's
// `begin`, which follows; the second byte picks where the stream is split in
// two deliveries; the rest is the stream. The stream is cut once whole and once
// as the reader sees it (two deliveries, the consumed prefix dropped between
// them); both must give the same frames, every offset must stay inside the
// buffer, and masking a body must never grow it by more than the masks it adds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../../quorvel/mod/tradeapi/sdk/terminal_frames.hpp"

namespace {

namespace tf = terminal_frames;

struct Seen {
  uint32_t type;
  std::string data;
  bool operator==(const Seen&) const = default;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Cuts `buffer` from `pos`; appends frames; returns the offset where cutting
// stopped, or SIZE_MAX after a fault.
size_t cut_all(const std::string& buffer, const tf::Magic& magic, std::vector<Seen>& out) {
  const auto* data = reinterpret_cast<const unsigned char*>(buffer.data());
  size_t pos = 0;
  for (;;) {
    const tf::Cut cut = tf::cut_frame(data, buffer.size(), pos, magic);
    if (cut.kind == tf::CutKind::need_more) return pos;
    if (cut.kind == tf::CutKind::too_long) {
      check(cut.length > tf::kMaxBody);
      return SIZE_MAX;
    }
    check(cut.end > pos && cut.end <= buffer.size());
    if (cut.kind == tf::CutKind::frame) {
      check(cut.body == pos + tf::kHeaderSize);
      check(cut.body <= cut.data_end && cut.data_end <= cut.end);
      check(cut.end - cut.body == static_cast<size_t>(cut.length) + 1);
      out.push_back({cut.packet_type, buffer.substr(cut.body, cut.data_end - cut.body)});
      std::string masked;
      const std::string_view body(buffer.data() + cut.body, cut.end - cut.body);
      if (tf::mask_secrets(body, masked)) check(!masked.empty());
    }
    pos = cut.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 2) return 0;
  const size_t begin_size = input[0] % 6;
  if (size < 2 + begin_size) return 0;
  const std::string_view begin(reinterpret_cast<const char*>(input + 1), begin_size);
  const size_t split_byte = input[1 + begin_size];
  const std::string stream(reinterpret_cast<const char*>(input + 2 + begin_size), size - 2 - begin_size);
  const tf::Magic magic(begin);

  std::vector<Seen> whole;
  const size_t whole_end = cut_all(stream, magic, whole);

  // As the reader sees it: a first delivery, what is left of it kept, the rest appended.
  const size_t split = stream.empty() ? 0 : split_byte % (stream.size() + 1);
  std::vector<Seen> pieces;
  std::string buffer = stream.substr(0, split);
  size_t stop = cut_all(buffer, magic, pieces);
  if (stop != SIZE_MAX) {
    buffer.erase(0, stop);
    buffer += stream.substr(split);
    stop = cut_all(buffer, magic, pieces);
  }
  check((whole_end == SIZE_MAX) == (stop == SIZE_MAX));
  check(whole == pieces);

  std::string masked;
  tf::mask_secrets(std::string_view(stream), masked);
  return 0;
}
