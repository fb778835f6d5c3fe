// The text encodings the formats use: hex for keys and signatures, base64 for the splash image.
#include <tomcrypt.h>

#include <cctype>
#include <string>

#include "tools/bundle_writer.h"

namespace bundlekit {

// Converts between bytes and text without keeping any state. FromHex reads back what ToHex writes,
// and also takes upper-case digits and whitespace around the text, such as a key file's final line
// feed. Malformed hex gives nullopt, while Base64Encode answers a failure with the same empty
// string as empty input.
std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0f]);
  }
  return text;
}

std::optional<Bytes> FromHex(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // Whitespace between digits is not skipped and fails below. Empty text passes and yields empty
  // bytes, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]);
    int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "3f" gives 3 << 4 | 15, which is 63.
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string Base64Encode(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};  // libtomcrypt refuses a null input pointer
  // 4 characters for every 3 bytes, and libtomcrypt's NUL.
  unsigned long size = 4 * ((bytes.size() + 2) / 3) + 1;
  std::string text(size, '\0');
  if (base64_encode(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(text.data()),
                    &size) != CRYPT_OK) {
    return {};
  }
  // The call has set `size` to the length without the NUL: 4 bytes reserve 9 characters and keep
  // 8.
  text.resize(size);
  return text;
}

}  // namespace bundlekit
