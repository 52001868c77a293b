// The byte work of the message codecs: Base64 text and the DES block padding.
//
// Plain C++ over bytes, with no Python in sight, so the same functions serve
// the extension module and a fuzz target built on its own.
//
// Base64 follows the host's lenient decoder exactly, because callers hand the
// codecs whatever the gateway sent: characters outside the alphabet are
// skipped, "=" counts as padding only after two or more data characters of a
// quad, decoding stops at the first complete pad sequence, and a quad left
// open at the end is an error ("Incorrect padding", or the one-character
// case, which no encoder can produce).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::codec {

inline constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard alphabet, "=" padding, no line breaks.
inline std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t{at(i)} << 16) | (uint32_t{at(i + 1)} << 8) | at(i + 2);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{at(i)} << 16;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t{at(i)} << 16) | (uint32_t{at(i + 1)} << 8);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

enum class Base64Error {
  none,
  // One data character after the last complete group: no encoder makes this.
  lone_character,
  // A group of two or three data characters without enough "=".
  incorrect_padding,
};

struct Base64Decoded {
  std::string bytes;  // what was decoded (meaningful only without an error)
  Base64Error error = Base64Error::none;
  // For `lone_character`: the number of data characters the host names in its
  // message (complete groups times four, plus the lone one).
  size_t data_characters = 0;
};

namespace detail {
inline constexpr std::array<uint8_t, 256> base64_values() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = 0xFF;
  for (size_t i = 0; i < kBase64Alphabet.size(); ++i) table[static_cast<uint8_t>(kBase64Alphabet[i])] = uint8_t(i);
  return table;
}
inline constexpr std::array<uint8_t, 256> kBase64Values = base64_values();
}  // namespace detail

inline Base64Decoded base64_decode(std::string_view text) {
  Base64Decoded result;
  std::string& out = result.bytes;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad = 0;      // data characters seen of the current group
  int pads = 0;      // "=" counted since the last data character
  uint32_t left = 0;  // bits carried to the next character
  for (char c : text) {
    auto ch = static_cast<uint8_t>(c);
    if (ch == '=') {
      // Padding counts only once a group holds two or more characters; a
      // complete pad sequence ends the decoding, whatever follows.
      if (quad >= 2 && quad + ++pads >= 4) return result;
      continue;
    }
    uint8_t v = detail::kBase64Values[ch];
    if (v >= 64) continue;
    pads = 0;
    switch (quad) {
      case 0:
        quad = 1;
        left = v;
        break;
      case 1:
        quad = 2;
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0F;
        break;
      case 2:
        quad = 3;
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        break;
      default:
        quad = 0;
        out += static_cast<char>((left << 6) | v);
        left = 0;
        break;
    }
  }
  if (quad == 1) {
    result.error = Base64Error::lone_character;
    result.data_characters = out.size() / 3 * 4 + 1;
  } else if (quad != 0) {
    result.error = Base64Error::incorrect_padding;
  }
  return result;
}

// PKCS#5: `block - size % block` bytes of that value, so 1 to `block` bytes,
// a whole block when the size is already a multiple (the empty value too).
inline std::string pkcs5_pad(std::string_view bytes, size_t block) {
  size_t count = block - bytes.size() % block;
  std::string out;
  out.reserve(bytes.size() + count);
  out.append(bytes);
  out.append(count, static_cast<char>(count));
  return out;
}

// The length kept of decrypted bytes once the padding is taken off as the
// gateway has always read it: the last byte v says how many bytes to drop,
// without looking at them. A v of 0, or of the whole length or more, keeps
// nothing. `bytes` must not be empty (there is no last byte to read).
inline size_t unpadded_length(std::string_view bytes) {
  size_t v = static_cast<uint8_t>(bytes.back());
  if (v == 0 || v >= bytes.size()) return 0;
  return bytes.size() - v;
}

}  // namespace qv::codec
