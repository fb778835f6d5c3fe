// Ring buffer: positions and edge cases on one thread, then producer and consumer threads (these
// also run under ThreadSanitizer).
#include "stream/ring_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <string>
#include <thread>

namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<uint8_t> Pattern(std::size_t size, unsigned seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// The free room, seen through the operations: a closed buffer takes a write only when it fits
// and never waits, so the buffer is closed first; `room` bytes of '#' are then stored behind
// what was there. Checks that exactly `room` bytes fit.
void ExpectRoomAfterClose(RingBuffer& rb, int room) {
  RBClose(rb);
  EXPECT_EQ(RBWrite(rb, std::vector<uint8_t>(static_cast<std::size_t>(room) + 1, '#')), -1);
  if (room > 0) {
    EXPECT_EQ(RBWrite(rb, std::vector<uint8_t>(room, '#')), room);
  }
}

std::string ReadAll(RingBuffer& rb) {
  std::string all;
  std::vector<uint8_t> out(64);
  for (int got; (got = RBRead(rb, out)) > 0;) all.append(out.begin(), out.begin() + got);
  return all;
}

TEST(RingBuffer, CreateGivesAnEmptyOpenBuffer) {
  auto rb = RBCreate(7, 16);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->id, 7);
  EXPECT_EQ(rb->capacity, 16);
  EXPECT_FALSE(RBIsClosed(*rb));
  ExpectRoomAfterClose(*rb, 16);
  EXPECT_EQ(ReadAll(*rb), std::string(16, '#'));
  EXPECT_EQ(RBCreate(1, 0), nullptr);
}

TEST(RingBuffer, WriteOfCapacityFillsAndOneReadDrains) {
  auto rb = RBCreate(1, 8);
  const auto bytes = Bytes("abcdefgh");
  EXPECT_EQ(RBWrite(*rb, bytes), 8);
  RBClose(*rb);
  EXPECT_EQ(RBWrite(*rb, Bytes("x")), -1);  // full, not empty
  std::vector<uint8_t> out(20);
  EXPECT_EQ(RBRead(*rb, out), 8);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), bytes);
  ExpectRoomAfterClose(*rb, 8);  // drained: all the room is back
  EXPECT_EQ(ReadAll(*rb), std::string(8, '#'));
}

TEST(RingBuffer, WriteWrapsAroundTheEnd) {
  auto rb = RBCreate(1, 10);
  ASSERT_EQ(RBWrite(*rb, Bytes("012345")), 6);
  std::vector<uint8_t> out(4);
  ASSERT_EQ(RBRead(*rb, out), 4);
  // Four bytes go behind the unread "45", three wrap to the front.
  ASSERT_EQ(RBWrite(*rb, Bytes("ABCDEFG")), 7);
  ExpectRoomAfterClose(*rb, 1);
  EXPECT_EQ(ReadAll(*rb), "45ABCDEFG#");
}

TEST(RingBuffer, ReadsTakeUpToTheirMaximum) {
  auto rb = RBCreate(1, 10);
  ASSERT_EQ(RBWrite(*rb, Bytes("abcdef")), 6);
  std::vector<uint8_t> two(2);
  EXPECT_EQ(RBRead(*rb, two), 2);
  EXPECT_EQ(std::string(two.begin(), two.end()), "ab");
  std::vector<uint8_t> big(100);
  EXPECT_EQ(RBRead(*rb, big), 4);
  EXPECT_EQ(std::string(big.begin(), big.begin() + 4), "cdef");
}

TEST(RingBuffer, ClosedBufferDrainsThenEnds) {
  auto rb = RBCreate(1, 10);
  ASSERT_EQ(RBWrite(*rb, Bytes("hello")), 5);
  RBClose(*rb);
  RBClose(*rb);  // a second close is harmless
  EXPECT_TRUE(RBIsClosed(*rb));
  std::vector<uint8_t> out(10);
  EXPECT_EQ(RBRead(*rb, out), 5);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "hello");
  EXPECT_EQ(RBRead(*rb, out), -1);
  EXPECT_EQ(RBReadUntil(*rb, out, 0), -1);
}

TEST(RingBuffer, WriteOnClosedBufferSucceedsOnlyWithRoom) {
  auto rb = RBCreate(1, 4);
  RBClose(*rb);
  EXPECT_EQ(RBWrite(*rb, Bytes("abc")), 3);
  EXPECT_EQ(RBWrite(*rb, Bytes("de")), -1);  // one byte free: it would have to wait
  EXPECT_EQ(RBWrite(*rb, {}), 0);
}

TEST(RingBuffer, MissingDestinationFails) {
  auto rb = RBCreate(4, 4);
  ASSERT_EQ(RBWrite(*rb, Bytes("ab")), 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RBRead(*rb, {}), -1);
  EXPECT_EQ(RBReadUntil(*rb, {}, 0), -1);
  // Counted, not compared: a FileReader thread of another test may still log meanwhile.
  const std::string printed = testing::internal::GetCapturedStdout();
  const std::string line = "[RB 4] [Read] Failed to read data into buffer.\n";
  EXPECT_NE(printed.find(line), std::string::npos);
  EXPECT_NE(printed.find(line, printed.find(line) + line.size()), std::string::npos);
  std::vector<uint8_t> out(4);
  EXPECT_EQ(RBRead(*rb, out), 2);  // nothing was taken
  // The failure comes where the copy would begin: an ended stream is only the end.
  RBClose(*rb);
  testing::internal::CaptureStdout();
  EXPECT_EQ(RBRead(*rb, {}), -1);
  EXPECT_EQ(RBReadUntil(*rb, {}, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::Not(testing::HasSubstr("[RB 4]")));
}

TEST(RingBuffer, ReadUntilTakesThroughTheDelimiter) {
  struct Case {
    std::string stored;
    int expected;  // bytes returned by the first RBReadUntil
    int left;      // bytes still stored after it
  };
  const Case cases[] = {
      {std::string("ab\0cd", 5), 3, 2},
      {std::string("abc\0", 4), 4, 0},  // delimiter is the last byte: the buffer empties
      {std::string("\0", 1), 1, 0},
  };
  for (const Case& c : cases) {
    auto rb = RBCreate(1, 8);
    ASSERT_EQ(RBWrite(*rb, Bytes(c.stored)), static_cast<int>(c.stored.size()));
    std::vector<uint8_t> out(8);
    EXPECT_EQ(RBReadUntil(*rb, out, 0), c.expected) << c.stored;
    EXPECT_EQ(std::string(out.begin(), out.begin() + c.expected), c.stored.substr(0, c.expected));
    if (c.left == 0) {
      ExpectRoomAfterClose(*rb, 8);
    } else {
      RBClose(*rb);
      EXPECT_EQ(RBRead(*rb, out), c.left);
    }
  }
}

TEST(RingBuffer, ReadUntilOnWrappedData) {
  auto rb = RBCreate(1, 8);
  ASSERT_EQ(RBWrite(*rb, Bytes("xxxxxx")), 6);
  std::vector<uint8_t> out(8);
  ASSERT_EQ(RBRead(*rb, std::span(out).first(5)), 5);
  ASSERT_EQ(RBWrite(*rb, Bytes(std::string("abc\0e", 5))), 5);  // stored from 6, wraps at 8
  EXPECT_EQ(RBReadUntil(*rb, out, 0), 5);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 5), std::string("xabc\0", 5));
}

TEST(RingBuffer, ReadUntilWithoutDelimiterBeforeCloseEnds) {
  auto rb = RBCreate(1, 8);
  ASSERT_EQ(RBWrite(*rb, Bytes("abc")), 3);
  RBClose(*rb);
  std::vector<uint8_t> out(8);
  EXPECT_EQ(RBReadUntil(*rb, out, 0), -1);
}

TEST(RingBuffer, RunLongerThanTheLimitEndsTheStream) {
  auto rb = RBCreate(9, 16);
  ASSERT_EQ(RBWrite(*rb, Bytes("abcdef")), 6);
  std::vector<uint8_t> out(4);  // a run of at most 4 bytes, delimiter included
  testing::internal::CaptureStdout();
  EXPECT_EQ(RBReadUntil(*rb, out, 0), -1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::HasSubstr("[RB 9] [ReadUntil] ***** Field longer than 3 bytes"));
  EXPECT_TRUE(RBIsClosed(*rb));
  EXPECT_EQ(RBWrite(*rb, Bytes("g")), -1);  // the producer is told to stop
  std::vector<uint8_t> rest(16);
  EXPECT_EQ(RBRead(*rb, rest), -1);  // nothing of the bad run is left to misread
}

TEST(RingBuffer, RunOfExactlyTheLimitArrives) {
  auto rb = RBCreate(1, 16);
  ASSERT_EQ(RBWrite(*rb, Bytes(std::string("abc\0", 4))), 4);
  std::vector<uint8_t> out(4);
  EXPECT_EQ(RBReadUntil(*rb, out, 0), 4);
}

TEST(RingBuffer, ResetDiscardsUnreadBytes) {
  auto rb = RBCreate(1, 8);
  ASSERT_EQ(RBWrite(*rb, Bytes("abcde")), 5);
  std::vector<uint8_t> out(2);
  ASSERT_EQ(RBRead(*rb, out), 2);
  RBReset(*rb);
  ASSERT_EQ(RBWrite(*rb, Bytes("xyz")), 3);
  ExpectRoomAfterClose(*rb, 5);  // the three unread bytes are gone, their room is back
  EXPECT_EQ(ReadAll(*rb), "xyz#####");
}

TEST(RingBuffer, DestroyClosesAndDropsTheReference) {
  auto rb = RBCreate(1, 8);
  std::weak_ptr<RingBuffer> watch = rb;
  auto other = rb;
  RBDestroy(rb);
  EXPECT_EQ(rb, nullptr);
  EXPECT_TRUE(RBIsClosed(*other));
  other.reset();
  EXPECT_TRUE(watch.expired());
}

// ---- Two threads ----

// Writes `bytes` in pieces of `piece` bytes, then closes the buffer.
std::thread Producer(const std::shared_ptr<RingBuffer>& rb, std::vector<uint8_t> bytes,
                     std::size_t piece) {
  return std::thread([rb, bytes = std::move(bytes), piece] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t length = std::min(piece, bytes.size() - at);
      if (RBWrite(*rb, std::span(bytes).subspan(at, length)) != static_cast<int>(length)) return;
    }
    RBClose(*rb);
  });
}

TEST(RingBufferThreads, StreamArrivesWholeAndInOrder) {
  struct Case {
    int capacity;
    std::size_t writePiece;
    std::size_t readMaximum;
    std::size_t total;
  };
  const Case cases[] = {
      {1, 1, 1, 3000},
      {7, 3, 5, 5000},
      {64, 64, 1, 5000},
      {1000, 1, 4096, 5000},
      {4096, 1000, 333, 100000},
      {204800, 51200, 51200, 2000000},
      {102400, 51200, 70000, 1000000},
  };
  for (const Case& c : cases) {
    const std::size_t total = c.total;
    const std::vector<uint8_t> sent = Pattern(total, c.capacity);
    auto rb = RBCreate(1, c.capacity);
    std::thread producer = Producer(rb, sent, c.writePiece);
    std::vector<uint8_t> received;
    std::vector<uint8_t> chunk(c.readMaximum);
    int count;
    while ((count = RBRead(*rb, chunk)) > 0) {
      ASSERT_LE(static_cast<std::size_t>(count), c.readMaximum);
      received.insert(received.end(), chunk.begin(), chunk.begin() + count);
    }
    producer.join();
    EXPECT_EQ(received == sent, true)
        << "capacity " << c.capacity << " piece " << c.writePiece << " read " << c.readMaximum;
  }
}

TEST(RingBufferThreads, DelimitedRunsArriveWholeAndOneByteAtATime) {
  // Runs of many lengths, several of them longer than the buffer.
  std::string stream;
  std::vector<std::string> runs;
  for (int length : {0, 1, 5, 63, 64, 65, 200, 1000, 3}) {
    std::string run(static_cast<std::size_t>(length), static_cast<char>('a' + length % 26));
    runs.push_back(run);
    stream += run;
    stream.push_back('\0');
  }
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    for (int capacity : {64, 4096}) {
      if (piece > static_cast<std::size_t>(capacity)) continue;
      auto rb = RBCreate(1, capacity);
      std::thread producer = Producer(rb, Bytes(stream), piece);
      std::vector<uint8_t> out(2000);
      for (const std::string& run : runs) {
        const int count = RBReadUntil(*rb, out, 0);
        ASSERT_EQ(count, static_cast<int>(run.size()) + 1)
            << "piece " << piece << " cap " << capacity;
        EXPECT_EQ(std::string(out.begin(), out.begin() + count - 1), run);
      }
      EXPECT_EQ(RBReadUntil(*rb, out, 0), -1);
      producer.join();
    }
  }
}

TEST(RingBufferThreads, LongRunDoesNotStallAWriterThatCannotFit) {
  // A run nearly as long as the buffer, written in pieces the free room cannot take while the
  // reader holds the start of the run: the reader must make room.
  const int capacity = 204800;
  std::string stream(190000, 'v');
  stream.push_back('\0');
  stream += "next";
  stream.push_back('\0');
  auto rb = RBCreate(3, capacity);
  std::thread producer = Producer(rb, Bytes(stream), 51200);
  std::vector<uint8_t> out(200000);
  EXPECT_EQ(RBReadUntil(*rb, out, 0), 190001);
  EXPECT_EQ(RBReadUntil(*rb, out, 0), 5);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "next");
  producer.join();
}

TEST(RingBufferThreads, ResetNeverTearsARead) {
  // Chunk i is filled with the byte i; the producer resets now and then. Whatever a read returns
  // must be whole runs in chunk order: a reset or a write landing on bytes still being copied out
  // would show up as a later chunk's bytes followed by an earlier one's.
  constexpr int kChunks = 250;
  constexpr std::size_t kChunkSize = 10000;
  auto rb = RBCreate(1, 3 * static_cast<int>(kChunkSize));
  std::thread producer([rb] {
    for (int i = 1; i <= kChunks; ++i) {
      const std::vector<uint8_t> chunk(kChunkSize, static_cast<uint8_t>(i));
      if (i % 7 == 0) RBReset(*rb);
      if (RBWrite(*rb, chunk) < 0) return;
    }
    RBClose(*rb);
  });
  std::vector<uint8_t> out(kChunkSize + 5000);
  int last = 0;
  int count;
  while ((count = RBRead(*rb, out)) > 0) {
    for (int k = 0; k < count; ++k) {
      ASSERT_GE(out[k], last) << "byte " << k << " of a read of " << count;
      last = out[k];
    }
  }
  producer.join();
  EXPECT_EQ(last, kChunks);
}

TEST(RingBufferThreads, OversizedRunStopsAWaitingWriter) {
  auto rb = RBCreate(1, 32);
  std::thread producer([rb] {
    const std::vector<uint8_t> piece(20, 'z');
    while (RBWrite(*rb, piece) == 20) {
    }
  });
  std::vector<uint8_t> out(100);
  EXPECT_EQ(RBReadUntil(*rb, out, 0), -1);
  producer.join();  // returns because the writer got -1
}

TEST(RingBufferThreads, WriteLongerThanCapacityWaitsForClose) {
  auto rb = RBCreate(1, 8);
  int result = 0;
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    result = RBWrite(*rb, std::vector<uint8_t>(9, 1));
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned);  // still waiting: it can never fit, and the buffer is open
  RBClose(*rb);
  writer.join();
  EXPECT_EQ(result, -1);
}

TEST(RingBufferThreads, CloseWakesABlockedReader) {
  auto rb = RBCreate(1, 8);
  int result = 0;
  std::thread reader([&] {
    std::vector<uint8_t> out(8);
    result = RBRead(*rb, out);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let it go to sleep on the read
  RBClose(*rb);
  reader.join();
  EXPECT_EQ(result, -1);
}

}  // namespace
