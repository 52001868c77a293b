// The local terminal's frames over plain bytes, with no Python in sight.
//
// A frame is 4 bytes of magic, the packet-type number (u32 LE), the body length
// N (u32 LE), N body bytes and one terminator byte. `cut_frame` finds the next
// frame in a buffer that may end anywhere; `mask_secrets` rewrites a body for
// the debug log so credentials never reach it. Both are used by the session's
// reader and writer and by the fuzz target, so they must accept any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace terminal_frames {

inline constexpr size_t kHeaderSize = 12;
// Bodies above this are taken as a broken stream, never as something to hold.
inline constexpr uint32_t kMaxBody = 256u * 1024u * 1024u;

// The magic as written (the first 4 bytes of `begin`, filled with zeros) and
// as checked on receipt (the header must start with all of `begin`; an empty
// `begin` accepts any header, one of 5 bytes or more accepts none).
struct Magic {
  unsigned char field[4] = {0, 0, 0, 0};
  size_t compared = 0;
  bool matches_nothing = false;

  explicit Magic(std::string_view begin) {
    for (size_t i = 0; i < 4 && i < begin.size(); ++i) field[i] = static_cast<unsigned char>(begin[i]);
    compared = begin.size();
    matches_nothing = begin.size() > 4;
  }

  bool accepts(const unsigned char* header) const {
    if (matches_nothing) return false;
    return std::memcmp(header, field, compared) == 0;
  }
};

inline uint32_t read_u32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void write_u32(unsigned char* p, uint32_t value) {
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// The 12-byte header of an outgoing frame.
inline void write_header(unsigned char* out, const Magic& magic, uint32_t packet_type, uint32_t length) {
  std::memcpy(out, magic.field, 4);
  write_u32(out + 4, packet_type);
  write_u32(out + 8, length);
}

enum class CutKind {
  need_more,       // the buffer ends before the next frame does
  frame,           // a whole frame: [body, data_end) is its data, [body, end) all N + 1 bytes read
  skipped_header,  // 12 bytes whose magic is not ours, dropped; reading goes on at `end`
  too_long,        // a header announcing more than kMaxBody bytes: the stream cannot go on
};

struct Cut {
  CutKind kind = CutKind::need_more;
  uint32_t packet_type = 0;
  uint32_t length = 0;  // N as announced
  size_t body = 0;      // offset of the body
  size_t data_end = 0;  // end of the body and terminator once trailing 0x00 bytes are removed
  size_t end = 0;       // offset after the frame (or after a skipped header)
};

// The next frame of `data[pos, size)`. Offsets in the result are into `data`.
inline Cut cut_frame(const unsigned char* data, size_t size, size_t pos, const Magic& magic,
                     uint32_t max_body = kMaxBody) {
  Cut cut;
  if (pos > size || size - pos < kHeaderSize) return cut;
  const unsigned char* header = data + pos;
  if (!magic.accepts(header)) {
    cut.kind = CutKind::skipped_header;
    cut.end = pos + kHeaderSize;
    return cut;
  }
  cut.packet_type = read_u32(header + 4);
  cut.length = read_u32(header + 8);
  if (cut.length > max_body) {
    cut.kind = CutKind::too_long;
    return cut;
  }
  const size_t total = kHeaderSize + static_cast<size_t>(cut.length) + 1;
  if (size - pos < total) return cut;
  cut.kind = CutKind::frame;
  cut.body = pos + kHeaderSize;
  cut.end = pos + total;
  size_t data_end = cut.end;
  while (data_end > cut.body && data[data_end - 1] == 0) --data_end;
  cut.data_end = data_end;
  return cut;
}

// ---- masking credentials in logged bodies -------------------------------------------------------------

namespace detail {

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && is_space(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The string starting at the quote `text[i]`: returns the offset after its
// closing quote (or the end of the text when it is not closed), and puts its
// ASCII content, escapes resolved and lower-cased, in `folded`. A byte from
// 0x81 starts a two-byte GBK character whose second byte may be a backslash
// or a quote, so both bytes are taken together.
inline size_t scan_string(std::string_view text, size_t i, std::string* folded) {
  ++i;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= text.size()) return text.size();
      const char e = text[i + 1];
      if (e == 'u' && i + 5 < text.size()) {
        int code = 0;
        bool ok = true;
        for (size_t k = 2; k < 6; ++k) {
          const int h = hex_value(text[i + k]);
          if (h < 0) ok = false;
          code = code * 16 + (h < 0 ? 0 : h);
        }
        if (folded) folded->push_back(ok && code < 0x80 ? static_cast<char>(code) : '?');
        i += ok ? 6 : 2;
        continue;
      }
      if (folded) folded->push_back(e);
      i += 2;
      continue;
    }
    if (c >= 0x81) {
      if (folded) folded->push_back('?');
      i += 2;
      continue;
    }
    if (folded) folded->push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    ++i;
  }
  return text.size();
}

// The offset after the JSON value that starts at `text[i]` (a string, an
// object or array with everything nested in it, or a bare word or number).
inline size_t scan_value(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  const char c = text[i];
  if (c == '"') return scan_string(text, i, nullptr);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      if (d == '"') {
        i = scan_string(text, i, nullptr);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size()) {
    const char d = text[i];
    if (d == ',' || d == '}' || d == ']' || is_space(static_cast<unsigned char>(d))) break;
    ++i;
  }
  return i;
}

inline bool is_secret_key(const std::string& folded) {
  return folded.find("token") != std::string::npos || folded.find("password") != std::string::npos ||
         folded == "auth_code";
}

}  // namespace detail

inline constexpr std::string_view kMask = "\"***\"";

// `body` with the value of every key that holds "token" or "password" (in any
// case) or is "auth_code" replaced by "***", at any depth. Everything else is
// copied byte for byte. Returns false, leaving `out` untouched, when there is
// nothing to mask.
inline bool mask_secrets(std::string_view body, std::string& out) {
  bool masked = false;
  size_t copied = 0;
  size_t i = 0;
  std::string folded;
  while (i < body.size()) {
    if (body[i] != '"') {
      ++i;
      continue;
    }
    folded.clear();
    const size_t after = detail::scan_string(body, i, &folded);
    const size_t colon = detail::skip_space(body, after);
    if (colon < body.size() && body[colon] == ':' && detail::is_secret_key(folded)) {
      const size_t value = detail::skip_space(body, colon + 1);
      const size_t value_end = detail::scan_value(body, value);
      if (!masked) {
        out.clear();
        out.reserve(body.size());
        masked = true;
      }
      out.append(body.substr(copied, value - copied));
      out.append(kMask);
      copied = value_end;
      i = value_end > after ? value_end : after;
      continue;
    }
    i = after;
  }
  if (masked) out.append(body.substr(copied));
  return masked;
}

}  // namespace terminal_frames
