// Record streams: NUL-terminated fields read from a ring buffer or a plain file, the raw-field
// list kept for signature hashing, the tail and params markers (assembled at run time, never
// stored whole), and locating the params file and the tail of an executable.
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

// Bytes consumed through the marker's last byte (file left right behind it); 0 for an empty
// marker; -1 (with "Could not find marker: %s\n") when the file ends first.
long FindMarker(std::FILE* file, std::span<const uint8_t> marker, const char* label);
std::array<uint8_t, 128> MakeTailMarker();
std::array<uint8_t, 64> MakeParamsMarker();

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
