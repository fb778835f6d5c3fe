// RingBuffer operations. Producer and consumer threads call in at the same time; everything
// happens under the buffer's one lock, and a side wakes the other (after letting go of the lock)
// only when that side waits and can now make progress.
#include "stream/ring_buffer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "support/log.h"

namespace {

using Guard = std::unique_lock<std::mutex>;

int Used(const RingBuffer& rb) {
  if (rb.writePosition == -1) return 0;
  if (rb.writePosition == rb.readPosition) return rb.capacity;
  const int span = rb.writePosition - rb.readPosition;
  return span > 0 ? span : span + rb.capacity;
}

int Free(const RingBuffer& rb) { return rb.capacity - Used(rb); }

// Moves `count` (1..used) unread bytes into dest, wrapping at the end of the storage; an emptied
// buffer goes back to read position 0, write position -1.
void TakeBytes(RingBuffer& rb, std::span<uint8_t> dest, int count) {
  const int used = Used(rb);
  const int first = std::min(count, rb.capacity - rb.readPosition);
  std::memcpy(dest.data(), rb.data.data() + rb.readPosition, first);
  if (count > first) std::memcpy(dest.data() + first, rb.data.data(), count - first);
  if (count == used) {
    rb.readPosition = 0;
    rb.writePosition = -1;
  } else {
    rb.readPosition = (rb.readPosition + count) % rb.capacity;
  }
}

// 1-based position of the first delimiter among the first `limit` unread bytes, or 0.
int FindDelimiter(const RingBuffer& rb, int limit, uint8_t delimiter) {
  const int count = std::min(limit, Used(rb));
  const int first = std::min(count, rb.capacity - rb.readPosition);
  const uint8_t* start = rb.data.data() + rb.readPosition;
  if (const void* hit = std::memchr(start, delimiter, first)) {
    return static_cast<int>(static_cast<const uint8_t*>(hit) - start) + 1;
  }
  if (const void* hit = std::memchr(rb.data.data(), delimiter, count - first)) {
    return first + static_cast<int>(static_cast<const uint8_t*>(hit) - rb.data.data()) + 1;
  }
  return 0;
}

// Called with the lock held, before it is released: whether the waiting writer now fits.
bool WriterCanProceed(const RingBuffer& rb) {
  return rb.writerWaitingFor > 0 && Free(rb) >= rb.writerWaitingFor;
}

void MissingDestination(const RingBuffer& rb) {
  std::printf("[RB %d] [Read] Failed to read data into buffer.\n", rb.id);
}

// The end of a stream after a wait: flush what the stage threads printed before it.
int EndOfStream(bool waited) {
  if (waited) std::fflush(stdout);
  return -1;
}

}  // namespace

std::shared_ptr<RingBuffer> RBCreate(int id, int capacity) {
  if (capacity < 1) return nullptr;
  auto rb = std::make_shared<RingBuffer>();
  rb->data.assign(static_cast<std::size_t>(capacity), 0);
  rb->id = id;
  rb->capacity = capacity;
  return rb;
}

int RBWrite(RingBuffer& rb, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  // Longer than any capacity can hold: it waits for the close like any write that cannot fit.
  const int length = bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                                       : static_cast<int>(bytes.size());
  Guard guard(rb.lock);
  if (rb.failed) return -1;
  while (Free(rb) < length) {
    if (rb.closed) return -1;
    rb.writerWaitingFor = length;
    rb.spaceCondition.wait(guard);
    rb.writerWaitingFor = 0;
    if (rb.failed) return -1;
  }
  if (rb.writePosition < rb.readPosition) {
    // Empty (-1) or behind the read position: the free room is one contiguous run.
    if (rb.writePosition == -1) rb.writePosition = rb.readPosition;
    std::memcpy(rb.data.data() + rb.writePosition, bytes.data(), length);
  } else {
    const int first = std::min(length, rb.capacity - rb.writePosition);
    std::memcpy(rb.data.data() + rb.writePosition, bytes.data(), first);
    if (length > first) std::memcpy(rb.data.data(), bytes.data() + first, length - first);
  }
  rb.writePosition = static_cast<int>((static_cast<int64_t>(rb.writePosition) + length) % rb.capacity);
  const bool wakeReader = rb.readerWaiting;
  guard.unlock();
  if (wakeReader) rb.dataCondition.notify_one();
  return length;
}

int RBRead(RingBuffer& rb, std::span<uint8_t> dest) {
  Guard guard(rb.lock);
  if (dest.empty() || dest.data() == nullptr) {
    MissingDestination(rb);
    return -1;
  }
  bool waited = false;
  while (Used(rb) == 0) {
    if (rb.closed) return EndOfStream(waited);
    rb.readerWaiting = true;
    rb.dataCondition.wait(guard);
    rb.readerWaiting = false;
    waited = true;
  }
  const std::size_t used = static_cast<std::size_t>(Used(rb));
  const int take = static_cast<int>(std::min(dest.size(), used));
  TakeBytes(rb, dest, take);
  const bool wakeWriter = WriterCanProceed(rb);
  guard.unlock();
  if (wakeWriter) rb.spaceCondition.notify_one();
  return take;
}

int RBReadUntil(RingBuffer& rb, std::span<uint8_t> dest, uint8_t delimiter) {
  Guard guard(rb.lock);
  if (dest.empty() || dest.data() == nullptr) {
    MissingDestination(rb);
    return -1;
  }
  const std::size_t limit = std::min(dest.size(), static_cast<std::size_t>(INT_MAX));
  // Bytes of this run already moved into dest because the buffer held no delimiter.
  std::size_t taken = 0;
  unsigned resets = rb.resets;
  bool waited = false;
  for (;;) {
    if (rb.resets != resets) {  // the producer started over: what was taken is discarded too
      resets = rb.resets;
      taken = 0;
    }
    const int used = Used(rb);
    const int room = static_cast<int>(limit - taken);
    if (const int found = FindDelimiter(rb, room, delimiter)) {
      TakeBytes(rb, dest.subspan(taken), found);
      const bool wakeWriter = WriterCanProceed(rb);
      guard.unlock();
      if (wakeWriter) rb.spaceCondition.notify_one();
      return static_cast<int>(taken) + found;
    }
    if (used >= room) {
      // No delimiter within the limit: the run is longer than the reader accepts.
      rb.failed = true;
      rb.closed = true;
      rb.readPosition = 0;
      rb.writePosition = -1;
      const bool wakeWriter = rb.writerWaitingFor > 0;
      guard.unlock();
      if (wakeWriter) rb.spaceCondition.notify_one();
      Log("[RB %d] [ReadUntil] ***** Field longer than %zu bytes: the stream ends here\n", rb.id,
          limit - 1);
      return -1;
    }
    if (rb.closed) return EndOfStream(waited);
    if (used > 0) {
      // Keep the partial run in dest, so that a run longer than the free room (or the whole
      // buffer) cannot leave reader and writer waiting for each other.
      TakeBytes(rb, dest.subspan(taken), used);
      taken += static_cast<std::size_t>(used);
      if (WriterCanProceed(rb)) {
        guard.unlock();
        rb.spaceCondition.notify_one();
        guard.lock();
        continue;  // the state may have moved on while the lock was free
      }
    }
    rb.readerWaiting = true;
    rb.dataCondition.wait(guard);
    rb.readerWaiting = false;
    waited = true;
  }
}

void RBClose(RingBuffer& rb) {
  Guard guard(rb.lock);
  if (rb.closed) return;
  rb.closed = true;
  const bool wakeReader = rb.readerWaiting;
  const bool wakeWriter = rb.writerWaitingFor > 0;
  guard.unlock();
  if (wakeReader) rb.dataCondition.notify_one();
  if (wakeWriter) rb.spaceCondition.notify_one();
}

bool RBIsClosed(RingBuffer& rb) {
  Guard guard(rb.lock);
  return rb.closed;
}

void RBReset(RingBuffer& rb) {
  Guard guard(rb.lock);
  rb.readPosition = 0;
  rb.writePosition = -1;
  ++rb.resets;
  const bool wakeWriter = WriterCanProceed(rb);
  guard.unlock();
  if (wakeWriter) rb.spaceCondition.notify_one();
}

void RBDestroy(std::shared_ptr<RingBuffer>& rb) {
  if (!rb) return;
  RBClose(*rb);
  rb.reset();
}
