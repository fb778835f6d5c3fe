// Record streams: NUL-terminated fields read from a ring buffer or a plain file and written for
// either reader, the raw-field list kept for signature hashing, the tail and params markers
// (assembled at run time, never stored whole) with the joint a writer puts in front of them, and
// locating the params file and the tail of an executable. The formats made of these fields keep
// their layouts in their own files (stream/tail_format.h, stream/params_format.h, ...).
#pragma once
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/ring_buffer.h"

inline constexpr std::size_t kDefaultFieldMax = 1024;  // text field, NUL included
inline constexpr std::size_t kNumberFieldMax = 40;
inline constexpr std::size_t kFieldListCapacity = 10;

// The raw fields of the current archive entry in the order read; each item is the field's
// text, and the hashed bytes are the text followed by its NUL (length = size() + 1).
// Used by one thread at a time.
struct FieldList {
  std::vector<std::string> items;
};
// Keeps the first lengthWithNul - 1 bytes of text. The list holds at most kFieldListCapacity
// fields between clears: a further field is not kept (with a log line), so a hash over the list
// cannot match a signature made over the whole entry.
void FieldListAdd(FieldList& list, std::string_view text, int lengthWithNul);
// Empties the list (nullptr is allowed); its storage stays for the next entry.
void FieldListClear(FieldList* list);

// Ring-buffer field readers; `maximum` is the field's size with its NUL. nullopt / -1 at the end
// of the stream, and for a field longer than its maximum, which also ends the stream: the buffer
// is closed and emptied, with a log line.
std::optional<std::string> ReadStringField(RingBuffer& rb, std::size_t maximum = kDefaultFieldMax,
                                           FieldList* list = nullptr);
int64_t ReadLongField(RingBuffer& rb, FieldList* list = nullptr);
bool ReadFlagField(RingBuffer& rb, FieldList* list = nullptr);

// Plain-file field readers: at most maximum - 1 bytes (the "READSTRING" warning past that).
std::string ReadFileStringField(std::FILE* file, std::size_t maximum);
int64_t ReadFileLongField(std::FILE* file);
bool ReadFileFlagField(std::FILE* file);

// Field writers, each the inverse of its reader: a text and its NUL. A text that holds a NUL, or
// that does not fit its maximum (NUL included), is refused: the first such field is named in
// `error` and nothing more is appended.
struct Records {
  std::vector<uint8_t> bytes;
  std::string error;  // empty while every field was written
  bool ok() const { return error.empty(); }
};
void AppendStringField(Records& out, std::string_view text, std::size_t maximum = kDefaultFieldMax);
void AppendLongField(Records& out, int64_t value);
void AppendFlagField(Records& out, bool value);
// The plain-file reader warns and stops one byte before its maximum (it stores at most
// maximum - 1 bytes and leaves the NUL of a field that long unread), so a field written for it
// gets one byte less than its ring-buffer twin.
constexpr std::size_t FileFieldMax(std::size_t maximum) { return maximum - 1; }

// Bytes consumed through the marker's last byte (file left right behind it); 0 for an empty
// marker; -1 (with "Could not find marker: %s\n") when the file ends first.
long FindMarker(std::FILE* file, std::span<const uint8_t> marker, const char* label);
std::array<uint8_t, 128> MakeTailMarker();
std::array<uint8_t, 64> MakeParamsMarker();

// FindMarker's search followed byte by byte, without its log line: a byte that breaks a partial
// match is not compared with the marker's first byte again. Feed bytes with Push; `found` is set
// once the whole marker has gone by.
struct MarkerScan {
  std::span<const uint8_t> marker;
  std::size_t matched = 0;
  bool found = false;
  void Push(std::span<const uint8_t> bytes);
};
// What a writer puts between the bytes it scanned and a marker so that FindMarker stops exactly
// behind the marker: nothing, or one byte when the bytes end in a partial match that would
// swallow the marker's first byte. nullopt when the bytes already hold the marker (the search
// would stop there).
std::optional<std::vector<uint8_t>> MarkerJoint(const MarkerScan& scanOfLeadingBytes);

// A ring buffer (id 3, 204,800 bytes) that a detached FileReader thread fills from the file in
// 51,200-byte chunks; the thread owns the file, closes it and then the buffer. The consumer may
// close the buffer early: the thread stops before its next read.
[[nodiscard]] std::shared_ptr<RingBuffer> StartFileReader(std::FILE* file);
// Positioned at the first params record; ends the process on failure.
[[nodiscard]] std::shared_ptr<RingBuffer> OpenParams(const std::string& executableDir,
                                                     std::span<const uint8_t> paramsMarker);
// Positioned at the first tail record (behind the marker, or Resources/Tail from its first
// byte); ends the process on failure.
[[nodiscard]] std::shared_ptr<RingBuffer> OpenTail(const std::string& executablePath,
                                                   const std::string& executableDir,
                                                   std::span<const uint8_t> tailMarker);
