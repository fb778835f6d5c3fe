// Test helpers for the record formats: a closed ring buffer holding given bytes (what a
// FileReader leaves once its file has ended) and a plain file over bytes in memory, so that a
// format's round trip needs no folder.
#pragma once
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "stream/ring_buffer.h"

inline std::shared_ptr<RingBuffer> ClosedBufferHolding(std::span<const uint8_t> bytes) {
  std::shared_ptr<RingBuffer> rb = RBCreate(1, static_cast<int>(bytes.size()) + 16);
  if (!bytes.empty()) (void)RBWrite(*rb, bytes);
  RBClose(*rb);
  return rb;
}

// A read-only FILE* over a copy of the bytes (fmemopen), closed with the object.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const uint8_t> bytes) : copy_(bytes.begin(), bytes.end()) {
    // fmemopen refuses a size of 0 in older C libraries: keep one byte of room that is never
    // read (the size given is what the file holds).
    copy_.push_back(0);
    file_ = fmemopen(copy_.data(), copy_.size() - 1, "rb");
  }
  ~MemoryFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  std::FILE* get() const { return file_; }

 private:
  std::vector<uint8_t> copy_;
  std::FILE* file_ = nullptr;
};
