// Fuzz target: Base64 text and the DES block padding of the message codecs.
//
// Any input is decoded as Base64 text and, as raw bytes, encoded, padded and
// unpadded; the properties the codecs rely on are checked on every run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/mod/tradeapi/sdk/common/encryption_bytes.hpp"

namespace codec = qv::codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Decoding arbitrary text: never more than three bytes per four characters
  // seen, and what decodes without error re-encodes to text that decodes to it.
  codec::Base64Decoded decoded = codec::base64_decode(input);
  if (decoded.bytes.size() > size / 4 * 3 + 3) __builtin_trap();
  if (decoded.error == codec::Base64Error::none) {
    codec::Base64Decoded again = codec::base64_decode(codec::base64_encode(decoded.bytes));
    if (again.error != codec::Base64Error::none || again.bytes != decoded.bytes) __builtin_trap();
  } else if (decoded.error == codec::Base64Error::lone_character && decoded.data_characters % 4 != 1) {
    __builtin_trap();
  }

  // Encoding arbitrary bytes: 4 * ceil(n / 3) characters of the alphabet and
  // "=", decoding back to the bytes exactly.
  std::string text = codec::base64_encode(input);
  if (text.size() != (size + 2) / 3 * 4) __builtin_trap();
  for (char c : text)
    if (c != '=' && codec::kBase64Alphabet.find(c) == std::string_view::npos) __builtin_trap();
  codec::Base64Decoded back = codec::base64_decode(text);
  if (back.error != codec::Base64Error::none || back.bytes != input) __builtin_trap();

  // Padding: a whole number of blocks, 1 to 8 bytes added, all of that value,
  // and the unpadding takes exactly those bytes off.
  std::string padded = codec::pkcs5_pad(input, 8);
  size_t added = padded.size() - size;
  if (padded.size() % 8 != 0 || added < 1 || added > 8) __builtin_trap();
  for (size_t i = size; i < padded.size(); ++i)
    if (static_cast<uint8_t>(padded[i]) != added) __builtin_trap();
  if (padded.compare(0, size, input) != 0 || codec::unpadded_length(padded) != size) __builtin_trap();

  // Unpadding arbitrary decrypted bytes keeps a prefix shorter than the input.
  if (size > 0 && codec::unpadded_length(input) >= size) __builtin_trap();
  return 0;
}
