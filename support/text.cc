// Path and string helpers and the hexadecimal and base64 decoders. Pure functions apart from
// AbsolutePath (reads the working folder) and ExecutableRealPath (reads the file system); safe
// from any thread.
#include "support/text.h"

#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <new>
#include <system_error>

#include "support/log.h"

namespace {

// Result limits of the helpers that return a fixed-size buffer, terminating NUL included.
constexpr std::size_t kParentPathBytes = 2048;
// Caps two things in AbsolutePath: the buffer getcwd fills and the joined result, so a long
// working folder and a long argument are refused separately.
constexpr std::size_t kAbsolutePathBytes = 1024;

// A character's position is its 6-bit value: "A" is 0, "/" is 63. The order must not change.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time; a character outside the alphabet decodes as 0.
constexpr std::array<uint8_t, 256> MakeBase64Table() {
  // With 256 zeroed entries, any unsigned char is a valid index, so lookups need no bounds check.
  std::array<uint8_t, 256> table{};
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kBase64Table = MakeBase64Table();

// Returns -1 for a non-digit, which HexToBytes reads in two ways: as the end of the text for a
// first character, as a missing digit for a second.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An empty path also gains a "/", so "" with "c" gives "/c". Only the end of the path is examined:
// "/a" with "/c" gives "/a//c". The empty test must come first, because back() on an empty string
// is undefined.
void PathAppend(std::string& path, std::string_view component) {
  if (path.empty() || path.back() != '/') path += '/';
  path += component;
}

std::string ParentPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // "/file" gives empty, not "/". Only the last slash is cut, so "/a/b/" gives "/a/b".
  if (slash == std::string_view::npos || slash == 0) return {};
  // A parent that would not fit the 2,048-byte result counts as no parent at all.
  if (slash + 1 > kParentPathBytes) {
    Log("[Utils] *************************** Parent path of %zu bytes does not fit in %zu\n", slash,
        kParentPathBytes);
    return {};
  }
  return std::string(path.substr(0, slash));
}

std::string AbsolutePath(std::string_view path) {
  // An absolute path is returned as it is, with no length check and without reading the working
  // folder.
  if (!path.empty() && path.front() == '/') return std::string(path);
  char buffer[kAbsolutePathBytes];
  // getcwd also fails when the folder and its NUL need more than the buffer, so a very deep folder
  // ends here.
  if (!getcwd(buffer, sizeof buffer)) {
    Log("[Utils] *************************** Unable to read the working dir for %.*s\n",
        static_cast<int>(path.size()), path.data());
    return {};
  }
  std::string result(buffer);
  // Nothing is normalized: ".." stays in the result, and an empty path gives the working folder
  // with a trailing "/".
  PathAppend(result, path);
  if (result.size() + 1 > kAbsolutePathBytes) {
    Log("[Utils] *************************** Absolute path of %zu bytes does not fit in %zu\n",
        result.size(), kAbsolutePathBytes);
    return {};
  }
  return result;
}

std::string ExecutableRealPath(std::string_view invoked) {
  // A relative name with a "/" is resolved against the current working folder, so the call must
  // come before any chdir.
  const bool searched = invoked.find('/') == std::string_view::npos;
  std::error_code error;
  // Passing the error_code makes a failed lookup set it instead of throwing.
  const std::filesystem::path real = std::filesystem::canonical(
      searched ? std::filesystem::path("/proc/self/exe") : std::filesystem::path(invoked), error);
  if (error) return AbsolutePath(invoked);
  return real.string();
}

long LastIndexOf(std::string_view text, char c) {
  std::size_t at = text.rfind(c);
  return at == std::string_view::npos ? -1 : static_cast<long>(at);
}

long NthIndexOf(std::string_view text, char c, int n) {
  if (n < 1) return -1;
  std::size_t at = std::string_view::npos;
  for (int found = 0; found < n; ++found) {
    // Searching resumes one past the previous match. For n = 2 in "a-b-c", the first pass finds 1
    // and the second, starting at 2, finds 3.
    at = text.find(c, at == std::string_view::npos ? 0 : at + 1);
    if (at == std::string_view::npos) return -1;
  }
  return static_cast<long>(at);
}

std::vector<std::string> SplitString(std::string_view text, char delimiter) {
  // This shortcut is why an empty text gives one empty piece while ":" gives none.
  if (text.empty() || text.find(delimiter) == std::string_view::npos) return {std::string(text)};
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // Trace for "a::b": "a" is taken, the empty piece at 2 is skipped, "b" runs from 3 to 4, and
  // start becomes 5, past the size of 4, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(delimiter, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<uint8_t> HexToBytes(std::string_view text, std::size_t limit) {
  std::vector<uint8_t> bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    int high = HexDigitValue(text[at]);
    // The digit is tested before the room, so a text that ends or stops being hex just as the
    // limit is reached prints no message.
    if (high < 0) break;
    // Room for one more byte and the NUL that the original buffers reserved.
    if (bytes.size() + 2 > limit) {
      printf("[Utils] ERROR - HexToBytes is writing too far! %d %d\n",
             static_cast<int>(bytes.size() + 1), static_cast<int>(limit));
      fflush(stdout);
      break;
    }
    // A pair whose second character is not a hex digit (or is missing) is the first digit's
    // value; only a pair that does not begin with a digit ends the conversion.
    int low = at + 1 < text.size() ? HexDigitValue(text[at + 1]) : -1;
    bytes.push_back(static_cast<uint8_t>(low < 0 ? high : high * 16 + low));
  }
  return bytes;
}

std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    Log("[Extractor] Base64 deconding failed as input_length is not aligned\n");
    return std::nullopt;
  }
  // Four characters carry three bytes, and each "=" in the last two places removes one: "TWE="
  // gives 3 - 1 = 2, "TQ==" gives 1.
  std::size_t size = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  std::vector<uint8_t> out;
  try {
    // Reserving the full size here means the push_backs below never reallocate, as the inner loop
    // stops at this size.
    out.reserve(size);
  } catch (const std::bad_alloc&) {
    Log("[Extractor] Base64 deconding failed as malloc failed to init %d\n",
        static_cast<int>(size));
    return std::nullopt;
  }
  for (std::size_t at = 0; at < text.size(); at += 4) {
    // Four 6-bit values build one 24-bit group, first character highest: "TWFu" is 19, 22, 5, 46,
    // or 0x4D616E, which is "Man".
    uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      char c = text[at + i];
      // The cast matters where char is signed: a byte from 0x80 up would otherwise index below the
      // table.
      uint32_t value = c == '=' ? 0 : kBase64Table[static_cast<unsigned char>(c)];
      group = (group << 6) | value;
    }
    // The size test drops the filler bytes of a padded group: for "TQ==" only the byte at shift 16
    // is kept.
    for (int shift = 16; shift >= 0 && out.size() < size; shift -= 8) {
      out.push_back(static_cast<uint8_t>((group >> shift) & 0xFF));
    }
  }
  return out;
}

std::string EscapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[8];
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
    const auto c = static_cast<unsigned char>(text[at]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else if (c == 0xC2 && at + 1 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      // U+0080..U+009F in UTF-8: terminals act on some of them (U+009B starts a control sequence).
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[++at]));
      // After the lead byte 0xC2, the second byte equals the code point, so 0x9B prints as 009b.
      // Both bytes are consumed by now.
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::u16string Utf16FromUtf8(std::string_view text) {
  std::u16string out;
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Length, value bits of the lead byte, and the smallest value the length may carry.
    std::size_t length = 0;
    char32_t value = 0, least = 0;
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, least = 0x10000;
    }
    // Length is still 0 for a stray continuation byte or a lead from 0xF8 up. The size test keeps
    // the loop below inside the text.
    bool wellFormed = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; wellFormed && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      wellFormed = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    if (wellFormed && (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) {
      wellFormed = false;
    }
    if (!wellFormed) {
      out.push_back(u'\uFFFD');
      // Only one byte is skipped, so a good character after a broken lead survives: E2 41 gives
      // U+FFFD, then "A".
      ++i;
      continue;
    }
    if (value >= 0x10000) {
      // U+1F600 becomes 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
      // DE00.
      value -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(value));
    }
    i += length;
  }
  return out;
}

std::optional<std::string> NormalizedUrlScheme(std::string_view scheme) {
  if (scheme.empty() || scheme.size() > 64) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    // Folding comes before the checks, so a single letter range is enough, and the result does not
    // depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool letter = c >= 'a' && c <= 'z';
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) return std::nullopt;
    out += c;
  }
  return out;
}

std::string FormatTextV(const char* format, va_list args) {
  char small[512];
  va_list copy;
  // Formatting uses up a va_list, so the first pass works on a copy and leaves args for the
  // second.
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  // vsnprintf returns the full length even when it truncates: 511 characters fit here, 512 need
  // the second pass.
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, length);
  std::string text(static_cast<std::size_t>(length), '\0');
  // The string's own terminating NUL takes the one written past the text.
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatTextV(format, args);
  va_end(args);
  return text;
}
