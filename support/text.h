// Path and string helpers and the hexadecimal and base64 decoders. Paths use "/" only.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest path the system builds, its terminating NUL included.
inline constexpr std::size_t kMaxPathBytes = 5000;

// Appends "/" unless the path already ends in one, then the component unchanged. The path
// helpers set no length limit; the file operations refuse paths beyond kMaxPathBytes.
void PathAppend(std::string& path, std::string_view component);

// The base, then each component appended with PathAppend in order (one to six components).
template <class... Components>
std::string PathJoin(std::string_view base, const Components&... components) {
  static_assert(sizeof...(components) >= 1 && sizeof...(components) <= 6);
  std::string out(base);
  (PathAppend(out, std::string_view(components)), ...);
  return out;
}

// The path cut before its last "/"; empty when there is none or it is the first character.
// A parent longer than 2,047 bytes (it and its NUL fill at most 2,048) is logged and gives empty.
std::string ParentPath(std::string_view path);
// The path when it begins with "/", else the working folder joined with it. Empty, with a log
// line, when the working folder cannot be read or the result would exceed 1,023 bytes.
std::string AbsolutePath(std::string_view path);
// The file of the running executable with every link resolved, from the path it was started by
// (argv[0]): a bundle's executable started through a link (one in ~/bin, say) belongs to the
// bundle the link points into, not to the folder of the link. A name without a "/" was found
// along the search path, so the kernel's record of the running executable names the file.
// AbsolutePath of the path when it cannot be resolved.
std::string ExecutableRealPath(std::string_view invoked);
long LastIndexOf(std::string_view text, char c);
// Index of the n-th (from 1) occurrence of c, or -1.
long NthIndexOf(std::string_view text, char c, int n);
// Pieces between delimiters, empty pieces skipped (so a text of delimiters alone gives none); an
// empty text or one without the delimiter gives the text itself as the one piece.
std::vector<std::string> SplitString(std::string_view text, char delimiter);

// Hex pairs from the start of the text until its end or the first pair that does not begin
// with a hex digit; a pair whose second character is not a hex digit (a lone final digit, say)
// is the first digit's value. At most `limit` - 1 bytes are produced (`limit` is the size of a
// buffer that holds the bytes and a NUL); a text holding more stops there, after
// "[Utils] ERROR - HexToBytes is writing too far! <bytes it would reach> <limit>" on standard
// output.
std::vector<uint8_t> HexToBytes(std::string_view text, std::size_t limit);
// Standard base64; nullopt (with its log line) when the length is not a multiple of 4. A
// character outside the alphabet counts as 0.
std::optional<std::vector<uint8_t>> Base64Decode(std::string_view text);

// UTF-8 text as UTF-16 code units (what Java strings hold): a character outside the basic plane
// becomes its surrogate pair. Each byte that does not begin a well-formed sequence (overlong
// forms, encoded surrogates and values above U+10FFFF included) becomes U+FFFD.
std::u16string Utf16FromUtf8(std::string_view text);

// A URL scheme as MIME type handlers name it (RFC 3986: a letter, then letters, digits, "+", "-"
// or ".", at most 64 characters), folded to lower case; nullopt for anything else.
std::optional<std::string> NormalizedUrlScheme(std::string_view scheme);

// Outside text made safe for one log line: control characters (C0, DEL and the C1 range) become
// escapes ("\\n", "\\r", "\\t", "\\x1b", "\\u009b") and a backslash is doubled, so the text can
// neither end the line nor forge one of its own, and the escaped form reads back unambiguously.
// Everything else, UTF-8 included, stays as it is.
std::string EscapeForLog(std::string_view text);

// printf into a new string (empty for a format it cannot apply), for the log and for code
// that returns its log lines instead of logging them.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatTextV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Borrowed byte views of texts, for the byte-oriented stream interfaces.
#include <span>
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
