// RingBuffer: the bounded byte pipe between exactly one producer and one consumer thread.
// Writes are all-or-nothing and block for room; reads block for data; a closed buffer still
// drains, then reads give -1. Each buffer has one lock and two condition variables, and no
// operation ever holds two buffers' locks.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

struct RingBuffer {
  // Every field below is guarded by `lock`.
  std::vector<uint8_t> data;  // capacity bytes, zero-filled at creation
  int id = 0;                 // only printed in messages
  int capacity = 0;
  int readPosition = 0;       // oldest unread byte
  int writePosition = -1;     // where the next byte goes; -1 means empty
  bool closed = false;        // set once by RBClose, never cleared
  std::mutex lock;
  std::condition_variable spaceCondition;  // writers wait here for room
  std::condition_variable dataCondition;   // readers wait here for bytes
};

// Shared so that a stage thread that is never joined (the FileReader) keeps its buffer alive.
std::shared_ptr<RingBuffer> RBCreate(int id, int capacity);
// The whole length, 0 for an empty write, -1 when the buffer closes while waiting for room.
int RBWrite(RingBuffer& rb, std::span<const uint8_t> bytes);
// 1..dest.size() bytes, or -1 at the end of the stream (closed and empty) or without a destination.
int RBRead(RingBuffer& rb, std::span<uint8_t> dest);
// Bytes up to and including the first delimiter, or -1 when the buffer closes first. dest.size()
// is the longest run the caller accepts: a longer run (or one that can never fit the buffer)
// ends the stream for this reader with a log line and -1, instead of waiting forever.
int RBReadUntil(RingBuffer& rb, std::span<uint8_t> dest, uint8_t delimiter);
void RBClose(RingBuffer& rb);
// Empties the buffer, discarding unread bytes (a download response that starts over).
void RBReset(RingBuffer& rb);
// Closes the buffer and drops this owner's reference.
void RBDestroy(std::shared_ptr<RingBuffer>& rb);
