// RingBuffer: the bounded byte pipe between exactly one producer and one consumer thread (a third
// thread, the owner of a pipeline, may close it). Writes are all-or-nothing and block for room;
// reads block for data; a closed buffer still drains, then reads give -1. Each buffer has one
// lock and two condition variables, and no operation ever holds two buffers' locks (nor any
// lock while it logs).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

// Made by RBCreate and used only through the operations below; the coordination state is the
// operations' own.
class RingBuffer {
 public:
  RingBuffer(int id, int capacity);  // use RBCreate
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  const int id;        // only printed in messages
  const int capacity;  // bytes it holds, at least 1

 private:
  friend struct RingBufferOps;
  // Every field below is guarded by `lock`, except the bytes of `data` that the lock has set
  // aside for one side's copy (see writerCopying) and the atomic `changes`.
  std::vector<uint8_t> data;  // capacity bytes, zero-filled at creation
  int readPosition = 0;       // oldest unread byte; 0 whenever the buffer is empty (but where
                              // a large write's bytes begin while it is being copied in)
  int writePosition = -1;     // where the next byte goes; -1 means empty; == readPosition: full
  bool closed = false;        // set once by RBClose, never cleared
  // Set (with closed) when a reader met a delimited run longer than it accepts: the stream is
  // over for both sides, unread bytes are gone and later writes are refused.
  bool failed = false;
  // Waiters, so that a side signals only when the other can make progress.
  int writerWaitingFor = 0;  // length the waiting writer needs free; 0 when none waits
  bool readerWaiting = false;
  bool resetWaiting = false;  // RBReset waits for the copies below to finish
  // Large copies run outside the lock. The writer copies into free room it found under the lock
  // and publishes the bytes under the lock afterwards (writePosition moves only then); the reader
  // copies out of bytes that stay counted as used (and so are not overwritten) until it gives
  // the room back under the lock. Other threads see each operation whole.
  bool writerCopying = false;
  bool readerCopying = false;
  unsigned resets = 0;  // RBReset count, so a waiting RBReadUntil drops what it took
  std::mutex lock;
  // Bumped under the lock whenever bytes move or the state changes. Read without the lock only
  // by a side that spins briefly before it sleeps: a sleep and wake-up per chunk costs more than
  // moving the chunk.
  std::atomic<unsigned> changes{0};
  std::condition_variable spaceCondition;  // writers wait here for room, RBReset for copies
  std::condition_variable dataCondition;   // readers wait here for bytes
};

// Shared so that a stage thread that is never joined (the FileReader) keeps its buffer alive.
// nullptr for a capacity below 1.
[[nodiscard]] std::shared_ptr<RingBuffer> RBCreate(int id, int capacity);
// The whole length, 0 for an empty write, -1 when the buffer closes while waiting for room (a
// write longer than the capacity waits for the close). Producers split data into pieces.
int RBWrite(RingBuffer& rb, std::span<const uint8_t> bytes);
// 1..dest.size() bytes, or -1 at the end of the stream (closed and empty) or, once bytes are
// stored, without a destination (with the "[Read] Failed" line).
[[nodiscard]] int RBRead(RingBuffer& rb, std::span<uint8_t> dest);
// Bytes up to and including the first delimiter, or -1 when the buffer closes first. dest.size()
// is the longest run the caller accepts: a longer run ends the stream for this reader with a log
// line and -1 (the buffer is closed and emptied, so the producer stops too) instead of waiting
// forever. A run that does not fit the buffer is taken into dest piece by piece, so any run up
// to dest.size() bytes arrives, whatever the buffer's capacity.
[[nodiscard]] int RBReadUntil(RingBuffer& rb, std::span<uint8_t> dest, uint8_t delimiter);
void RBClose(RingBuffer& rb);
bool RBIsClosed(RingBuffer& rb);
// What a read would return without waiting: the bytes stored, 0 when it would wait for more, -1
// at the end of the stream. For the buffer's one reader.
[[nodiscard]] int RBReadable(RingBuffer& rb);
// Empties the buffer, discarding unread bytes (a download response that starts over).
void RBReset(RingBuffer& rb);
// Closes the buffer and drops this owner's reference.
void RBDestroy(std::shared_ptr<RingBuffer>& rb);
