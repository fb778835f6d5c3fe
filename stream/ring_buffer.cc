// RingBuffer operations. The producer and the consumer thread call in at the same time (and a
// third thread may close the buffer). All state changes happen under the buffer's one lock; a
// large copy runs outside it, on room or bytes that the lock has set aside for that side alone, so
// the two sides copy in parallel. A side wakes the other only when that side waits and can now
// make progress, and it spins briefly before it sleeps: a sleep and wake-up per chunk would cost
// more than moving the chunk.
#include "stream/ring_buffer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "support/log.h"

namespace {

using Guard = std::unique_lock<std::mutex>;

// Copies this small are done under the lock: two more lock round trips would cost more.
constexpr int kCopyInsideLock = 4096;
constexpr auto kSpinTime = std::chrono::microseconds(50);

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The lock is held only for a few instructions (or one small copy), so a side that finds it taken
// tries again for a short while before it lets the mutex put it to sleep.
void Acquire(Guard& guard) {
  if (guard.try_lock()) return;
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned round = 1;; ++round) {
    Pause();
    if (round % 16 != 0) continue;
    if (guard.try_lock()) return;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  guard.lock();
}

// A read without a destination fails where its copy would begin, once bytes are stored: at the
// end of the stream it is just the end (-1, no message).
bool MissingDestination(std::span<uint8_t> dest) { return dest.empty() || dest.data() == nullptr; }

int FailMissingDestination(const RingBuffer& rb, Guard& guard) {
  guard.unlock();
  std::printf("[RB %d] [Read] Failed to read data into buffer.\n", rb.id);
  return -1;
}

// The end of a stream after a wait: flush what the stage threads printed before it.
int EndOfStream(bool waited) {
  if (waited) std::fflush(stdout);
  return -1;
}

}  // namespace

// The operations, with access to the buffer's private state.
struct RingBufferOps {
  static int Used(const RingBuffer& rb) {
    if (rb.writePosition == -1) return 0;
    if (rb.writePosition == rb.readPosition) return rb.capacity;
    const int span = rb.writePosition - rb.readPosition;
    return span > 0 ? span : span + rb.capacity;
  }

  static int Free(const RingBuffer& rb) { return rb.capacity - Used(rb); }

  // Called with the lock held after any change the other side may be waiting for.
  static void Changed(RingBuffer& rb) { rb.changes.fetch_add(1, std::memory_order_release); }

  static Guard LockBuffer(RingBuffer& rb) {
    Guard guard(rb.lock, std::defer_lock);
    Acquire(guard);
    return guard;
  }

  // Called with the lock held by a side that cannot go on: lets go of the lock for at most
  // kSpinTime, coming back as soon as the other side changed something. The caller rechecks its
  // condition and sleeps on its condition variable only if that did not help.
  static void SpinForChange(RingBuffer& rb, Guard& guard) {
    const unsigned seen = rb.changes.load(std::memory_order_relaxed);
    guard.unlock();
    const auto until = std::chrono::steady_clock::now() + kSpinTime;
    for (unsigned round = 1; rb.changes.load(std::memory_order_acquire) == seen; ++round) {
      Pause();
      if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    Acquire(guard);
  }

  // Copies `count` bytes of the storage from `position` on, wrapping at its end.
  static void CopyOut(const RingBuffer& rb, int position, std::span<uint8_t> dest, int count) {
    const int first = std::min(count, rb.capacity - position);
    std::memcpy(dest.data(), rb.data.data() + position, first);
    if (count > first) std::memcpy(dest.data() + first, rb.data.data(), count - first);
  }

  static void CopyIn(RingBuffer& rb, int position, std::span<const uint8_t> bytes) {
    const int count = static_cast<int>(bytes.size());
    const int first = std::min(count, rb.capacity - position);
    std::memcpy(rb.data.data() + position, bytes.data(), first);
    if (count > first) std::memcpy(rb.data.data(), bytes.data() + first, count - first);
  }

  // Gives the room of `count` (1..used) read bytes back. A drained buffer goes back to read
  // position 0, write position -1, unless the writer is filling room behind the drained bytes:
  // then the read position stays right there, where the writer's bytes begin.
  static void ReleaseRead(RingBuffer& rb, int count) {
    if (count == Used(rb)) {
      rb.readPosition = rb.writerCopying ? (rb.readPosition + count) % rb.capacity : 0;
      rb.writePosition = -1;
    } else {
      rb.readPosition = (rb.readPosition + count) % rb.capacity;
    }
    Changed(rb);
  }

  // 1-based position of the first delimiter among the first `limit` unread bytes, or 0.
  static int FindDelimiter(const RingBuffer& rb, int limit, uint8_t delimiter) {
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

  // Whoever waits for room may go on: the writer once its length fits, RBReset once no copy runs.
  // Called with the lock held; the caller signals after releasing it.
  static bool SpaceWaiterCanProceed(const RingBuffer& rb) {
    if (rb.resetWaiting) return !rb.writerCopying && !rb.readerCopying;
    return rb.writerWaitingFor > 0 && Free(rb) >= rb.writerWaitingFor;
  }

  static void WakeSpaceWaiter(RingBuffer& rb, bool wake) {
    if (!wake) return;
    // RBReset from a third thread may wait beside the writer: then both must look.
    rb.spaceCondition.notify_all();
  }

  // One wait of a reader for new bytes: a spin first, then sleeps on the data condition.
  struct ReaderWait {
    bool spun = false;
    bool slept = false;
  };

  static void AwaitData(RingBuffer& rb, Guard& guard, ReaderWait& wait) {
    if (!wait.spun) {
      wait.spun = true;
      SpinForChange(rb, guard);
      return;
    }
    rb.readerWaiting = true;
    rb.dataCondition.wait(guard);
    rb.readerWaiting = false;
    wait.slept = true;
  }

  // Waits until bytes are stored; false at the end of the stream (closed and empty).
  static bool AwaitStored(RingBuffer& rb, Guard& guard, ReaderWait& wait) {
    while (Used(rb) == 0) {
      if (rb.closed) return false;
      AwaitData(rb, guard, wait);
    }
    return true;
  }

  static int Write(RingBuffer& rb, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return 0;
    // Longer than any capacity can hold: it waits for the close like any write that cannot fit.
    const int length =
        bytes.size() > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes.size());
    Guard guard = LockBuffer(rb);
    if (rb.failed) return -1;
    bool spun = false;
    while (Free(rb) < length) {
      if (rb.closed) return -1;
      if (!spun && length <= rb.capacity) {
        spun = true;
        SpinForChange(rb, guard);
      } else {
        rb.writerWaitingFor = length;
        rb.spaceCondition.wait(guard);
        rb.writerWaitingFor = 0;
      }
      if (rb.failed) return -1;
    }
    // Empty (-1) or not, the bytes go where the unread ones end.
    const int start = rb.writePosition == -1 ? rb.readPosition : rb.writePosition;
    if (length > kCopyInsideLock) {
      rb.writerCopying = true;
      guard.unlock();
      CopyIn(rb, start, bytes.first(static_cast<std::size_t>(length)));
      Acquire(guard);
      rb.writerCopying = false;
      if (rb.failed) {  // the reader ended the stream meanwhile: the bytes are not wanted
        const bool wake = SpaceWaiterCanProceed(rb);
        guard.unlock();
        WakeSpaceWaiter(rb, wake);
        return -1;
      }
    } else {
      CopyIn(rb, start, bytes.first(static_cast<std::size_t>(length)));
    }
    // The read position is `start` if the buffer was (or has since been) drained.
    rb.writePosition = static_cast<int>((static_cast<int64_t>(start) + length) % rb.capacity);
    Changed(rb);
    const bool wakeReader = rb.readerWaiting;
    const bool wakeReset = rb.resetWaiting && SpaceWaiterCanProceed(rb);
    guard.unlock();
    if (wakeReader) rb.dataCondition.notify_one();
    WakeSpaceWaiter(rb, wakeReset);
    return length;
  }

  static int Read(RingBuffer& rb, std::span<uint8_t> dest) {
    Guard guard = LockBuffer(rb);
    ReaderWait wait;
    if (!AwaitStored(rb, guard, wait)) return EndOfStream(wait.slept);
    if (MissingDestination(dest)) return FailMissingDestination(rb, guard);
    const int take = static_cast<int>(std::min(dest.size(), static_cast<std::size_t>(Used(rb))));
    const int start = rb.readPosition;
    if (take > kCopyInsideLock) {
      rb.readerCopying = true;  // the bytes stay counted as used until ReleaseRead
      guard.unlock();
      CopyOut(rb, start, dest, take);
      Acquire(guard);
      rb.readerCopying = false;
    } else {
      CopyOut(rb, start, dest, take);
    }
    ReleaseRead(rb, take);
    const bool wakeWriter = SpaceWaiterCanProceed(rb);
    guard.unlock();
    WakeSpaceWaiter(rb, wakeWriter);
    return take;
  }

  static int ReadUntil(RingBuffer& rb, std::span<uint8_t> dest, uint8_t delimiter) {
    Guard guard = LockBuffer(rb);
    ReaderWait wait;
    if (MissingDestination(dest)) {
      // Nowhere to keep a partial run: wait only for the first bytes (or the end).
      if (!AwaitStored(rb, guard, wait)) return EndOfStream(wait.slept);
      return FailMissingDestination(rb, guard);
    }
    const std::size_t limit = std::min(dest.size(), static_cast<std::size_t>(INT_MAX));
    // Bytes of this run already moved into dest because the buffer held no delimiter.
    std::size_t taken = 0;
    unsigned resets = rb.resets;
    for (;;) {
      if (rb.resets != resets) {  // the producer started over: what was taken is discarded too
        resets = rb.resets;
        taken = 0;
      }
      const int used = Used(rb);
      const int room = static_cast<int>(limit - taken);
      if (const int found = FindDelimiter(rb, room, delimiter)) {
        CopyOut(rb, rb.readPosition, dest.subspan(taken), found);
        ReleaseRead(rb, found);
        const bool wakeWriter = SpaceWaiterCanProceed(rb);
        guard.unlock();
        WakeSpaceWaiter(rb, wakeWriter);
        return static_cast<int>(taken) + found;
      }
      if (used >= room) {
        // No delimiter within the limit: the run is longer than the reader accepts.
        rb.failed = true;
        rb.closed = true;
        rb.readPosition = 0;
        rb.writePosition = -1;
        Changed(rb);
        const bool wakeWriter = rb.writerWaitingFor > 0 || rb.resetWaiting;
        guard.unlock();
        WakeSpaceWaiter(rb, wakeWriter);
        Log("[RB %d] [ReadUntil] ***** Field longer than %zu bytes: the stream ends here\n", rb.id,
            limit - 1);
        return -1;
      }
      if (rb.closed) return EndOfStream(wait.slept);
      if (used > 0) {
        // Keep the partial run in dest, so that a run longer than the free room (or the whole
        // buffer) cannot leave reader and writer waiting for each other.
        CopyOut(rb, rb.readPosition, dest.subspan(taken), used);
        ReleaseRead(rb, used);
        taken += static_cast<std::size_t>(used);
        if (SpaceWaiterCanProceed(rb)) {
          guard.unlock();
          WakeSpaceWaiter(rb, true);
          Acquire(guard);
          continue;  // the state may have moved on while the lock was free
        }
      }
      AwaitData(rb, guard, wait);
    }
  }

  static void Close(RingBuffer& rb) {
    Guard guard = LockBuffer(rb);
    if (rb.closed) return;
    rb.closed = true;
    Changed(rb);
    const bool wakeReader = rb.readerWaiting;
    const bool wakeWriter = rb.writerWaitingFor > 0;
    guard.unlock();
    if (wakeReader) rb.dataCondition.notify_one();
    WakeSpaceWaiter(rb, wakeWriter);
  }

  static bool IsClosed(RingBuffer& rb) {
    Guard guard = LockBuffer(rb);
    return rb.closed;
  }

  static int Readable(RingBuffer& rb) {
    Guard guard = LockBuffer(rb);
    const int used = rb.failed ? 0 : Used(rb);
    if (used > 0) return used;
    return rb.closed ? -1 : 0;
  }

  static void Reset(RingBuffer& rb) {
    Guard guard = LockBuffer(rb);
    // A copy in progress works on positions that the reset would move under it.
    while (rb.writerCopying || rb.readerCopying) {
      rb.resetWaiting = true;
      rb.spaceCondition.wait(guard);
    }
    rb.resetWaiting = false;
    rb.readPosition = 0;
    rb.writePosition = -1;
    ++rb.resets;
    Changed(rb);
    const bool wakeWriter = SpaceWaiterCanProceed(rb);
    guard.unlock();
    WakeSpaceWaiter(rb, wakeWriter);
  }
};

RingBuffer::RingBuffer(int id, int capacity)
    : id(id), capacity(capacity), data(static_cast<std::size_t>(capacity), 0) {}

std::shared_ptr<RingBuffer> RBCreate(int id, int capacity) {
  if (capacity < 1) return nullptr;
  return std::make_shared<RingBuffer>(id, capacity);
}

int RBWrite(RingBuffer& rb, std::span<const uint8_t> bytes) {
  return RingBufferOps::Write(rb, bytes);
}
int RBRead(RingBuffer& rb, std::span<uint8_t> dest) { return RingBufferOps::Read(rb, dest); }
int RBReadUntil(RingBuffer& rb, std::span<uint8_t> dest, uint8_t delimiter) {
  return RingBufferOps::ReadUntil(rb, dest, delimiter);
}
void RBClose(RingBuffer& rb) { RingBufferOps::Close(rb); }
bool RBIsClosed(RingBuffer& rb) { return RingBufferOps::IsClosed(rb); }
int RBReadable(RingBuffer& rb) { return RingBufferOps::Readable(rb); }
void RBReset(RingBuffer& rb) { RingBufferOps::Reset(rb); }

void RBDestroy(std::shared_ptr<RingBuffer>& rb) {
  if (!rb) return;
  RBClose(*rb);
  rb.reset();
}
