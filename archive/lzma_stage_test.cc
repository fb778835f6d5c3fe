// DecodeLZMAStream between real ring buffers, on data compressed by the system's xz tool (.xz
// and legacy .lzma, one block or many) and by the bundle builder, fed whole and one byte at a
// time, with the decoder's threads under any memory limit; and its ends: empty input, truncated,
// corrupt, not LZMA at all, bytes after the end of the stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "archive/archive_test_support.h"
#include "archive/lzma_decoder.h"
#include "support/test_util.h"
#include "support/text.h"
#include "tools/bundle_writer.h"

namespace {

using archive_test::Bytes;
using archive_test::CompressWithXzTool;

Bytes Sample(size_t n) {
  // Compressible but not trivial: words with a counter mixed in.
  Bytes out;
  out.reserve(n);
  uint32_t x = 12345;
  while (out.size() < n) {
    x = x * 1103515245 + 12345;
    std::string word = "entry-" + std::to_string((x >> 16) % 5000) + " ";
    for (char c : word) {
      if (out.size() < n) out.push_back(static_cast<uint8_t>(c));
    }
  }
  return out;
}

// Very compressible, made and compressed fast enough for blocks of many MiB.
Bytes Patterned(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i >> 6) * 7);
  return out;
}

// Restores the process-wide decoder memory limit at the end of a test.
struct ThreadMemoryLimit {
  explicit ThreadMemoryLimit(uint64_t bytes) { SetLZMAThreadMemoryLimit(bytes); }
  ~ThreadMemoryLimit() { SetLZMAThreadMemoryLimit(kDefaultLZMAThreadMemory); }
};

struct DecodeResult {
  int result = -1;
  Bytes output;
  std::string errors;
};

// Runs the stage on its own thread, a producer writing `input` in pieces of `piece` bytes
// (closing the input afterwards unless `keepOpen`), and drains the output here.
DecodeResult Decode(const Bytes& input, size_t piece, bool keepOpen = false,
                    std::shared_ptr<RingBuffer>* inputOut = nullptr) {
  auto in = RBCreate(1, 102400);
  auto out = RBCreate(2, 102400);
  DecodeResult r;
  CapturedStderr errors;
  std::thread stage([&] { r.result = DecodeLZMAStream(*in, *out); });
  std::thread producer([&] {
    for (size_t i = 0; i < input.size(); i += piece) {
      size_t n = std::min(piece, input.size() - i);
      if (RBWrite(*in, {input.data() + i, n}) < 0) break;
    }
    if (!keepOpen) RBClose(*in);
  });
  std::vector<uint8_t> chunk(70000);
  for (;;) {
    int n = RBRead(*out, chunk);
    if (n < 0) break;
    r.output.insert(r.output.end(), chunk.begin(), chunk.begin() + n);
  }
  stage.join();
  producer.join();
  r.errors = errors.Finish();
  if (inputOut) *inputOut = in;
  return r;
}

TEST(DecodeLZMAStream, DecodesXzToolAndBuilderOutputWholeAndBytewise) {
  const Bytes data = Sample(300000);
  struct Case {
    const char* name;
    Bytes compressed;
  };
  std::vector<Case> cases = {
      {"xz tool, .xz", CompressWithXzTool(data, "xz")},
      {"xz tool, .lzma", CompressWithXzTool(data, "lzma")},
      {"builder, .xz", bundlekit::Compress(data, bundlekit::Compression::kXz).value()},
      {"builder, .lzma", bundlekit::Compress(data, bundlekit::Compression::kLzma).value()},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{4096}, size_t{102400}}) {
      DecodeResult r = Decode(c.compressed, piece);
      EXPECT_EQ(0, r.result) << c.name << " piece " << piece;
      EXPECT_TRUE(r.output == data) << c.name << " piece " << piece << ": " << r.output.size();
      EXPECT_EQ("", r.errors) << c.name;
    }
  }
}

TEST(DecodeLZMAStream, DecodesMultiBlockStreamsUnderAnyMemoryLimit) {
  const Bytes small = Sample(1 << 20);
  const Bytes large = Patterned(2 * size_t{bundlekit::kXzBlockBytes} + 5000);
  struct Case {
    const char* name;
    Bytes compressed;
    const Bytes& data;
  };
  const Case cases[] = {
      {"xz tool, 64 KiB blocks",
       CompressWithXzTool(small, "xz", {"-1", "-T2", "--block-size=64KiB"}), small},
      {"xz tool, one block", CompressWithXzTool(small, "xz", {"-1", "-T1"}), small},
      {"builder, three blocks", bundlekit::Compress(large, bundlekit::Compression::kXz, 0).value(),
       large},
  };
  // 1 byte: below one thread's need, so one thread without a limit.
  for (uint64_t limit : {uint64_t{1}, kDefaultLZMAThreadMemory, UINT64_MAX}) {
    ThreadMemoryLimit setting(limit);
    for (const Case& c : cases) {
      ASSERT_FALSE(c.compressed.empty()) << c.name;
      for (size_t piece : {size_t{4096}, size_t{102400}}) {
        DecodeResult r = Decode(c.compressed, piece);
        EXPECT_EQ(0, r.result) << c.name << " limit " << limit << " piece " << piece;
        EXPECT_TRUE(r.output == c.data) << c.name << " limit " << limit << ": " << r.output.size();
        EXPECT_EQ("", r.errors) << c.name;
      }
    }
  }
  DecodeResult bytewise = Decode(cases[0].compressed, 1);
  EXPECT_TRUE(bytewise.output == small);
}

// The .xz decoder runs as many threads as fit into the memory limit: its memory stays within the
// limit, and without one it uses several threads' worth.
TEST(StartLZMADecoder, ThreadsFollowTheMemoryLimit) {
  const Bytes data = Patterned(8 << 20);
  // 32 blocks with a 1 MiB dictionary.
  const Bytes xz = CompressWithXzTool(data, "xz", {"-1", "-T4", "--block-size=256KiB"});
  ASSERT_FALSE(xz.empty());
  auto peakUsage = [&](uint64_t limit) {
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(StartLZMADecoder(stream, xz[0], limit), LZMA_OK);
    std::vector<uint8_t> out(kLZMAChunkBytes);
    uint64_t peak = 0;
    size_t decoded = 0, fed = 0;
    lzma_ret code = LZMA_OK;
    while (code == LZMA_OK) {
      if (stream.avail_in == 0 && fed < xz.size()) {
        size_t n = std::min<size_t>(kLZMAChunkBytes, xz.size() - fed);
        stream.next_in = xz.data() + fed;
        stream.avail_in = n;
        fed += n;
      }
      stream.next_out = out.data();
      stream.avail_out = out.size();
      code = lzma_code(&stream, LZMA_RUN);
      decoded += out.size() - stream.avail_out;
      peak = std::max(peak, lzma_memusage(&stream));
    }
    lzma_end(&stream);
    EXPECT_EQ(code, LZMA_STREAM_END);
    EXPECT_EQ(decoded, data.size());
    return peak;
  };
  const uint64_t oneThread = peakUsage(1);
  const uint64_t limit = 4 * oneThread;
  EXPECT_LE(peakUsage(limit), limit);
  if (lzma_cputhreads() >= 4) {
    EXPECT_GT(peakUsage(UINT64_MAX), 3 * oneThread);
  }
  // Legacy .lzma input gets the single-threaded decoder.
  const Bytes lzma = CompressWithXzTool(data, "lzma", {"-1"});
  lzma_stream stream = LZMA_STREAM_INIT;
  ASSERT_EQ(StartLZMADecoder(stream, lzma[0], UINT64_MAX), LZMA_OK);
  std::vector<uint8_t> out(data.size() + 1);
  stream.next_in = lzma.data();
  stream.avail_in = lzma.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_RUN), LZMA_STREAM_END);
  EXPECT_EQ(out.size() - stream.avail_out, data.size());
  lzma_end(&stream);
}

// The limit holds for the process: a stage started while another runs (a nested archive) gets
// what the first left, and every share comes back.
TEST(ReserveLZMAThreadMemory, StagesShareOneLimit) {
  ThreadMemoryLimit setting(100);
  const uint64_t outer = ReserveLZMAThreadMemory();
  const uint64_t nested = ReserveLZMAThreadMemory();
  EXPECT_EQ(outer, 100u);
  EXPECT_EQ(nested, 0u);
  ReleaseLZMAThreadMemory(nested);
  ReleaseLZMAThreadMemory(outer);
  // A stage that ran and ended gave its share back.
  const Bytes data = Sample(100000);
  EXPECT_EQ(0, Decode(CompressWithXzTool(data, "xz"), 4096).result);
  const uint64_t again = ReserveLZMAThreadMemory();
  EXPECT_EQ(again, 100u);
  ReleaseLZMAThreadMemory(again);
}

TEST(DecodeLZMAStream, FewInputBytesExpandToManyOutputChunks) {
  // One input chunk gives about a hundred full output chunks, all of which must come out.
  Bytes zeros(size_t{5} * 1024 * 1024, 0);
  Bytes compressed = CompressWithXzTool(zeros, "lzma");
  ASSERT_LT(compressed.size(), 51200u);
  DecodeResult r = Decode(compressed, compressed.size());
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(zeros.size(), r.output.size());
}

TEST(DecodeLZMAStream, EndsCleanlyOnBadInput) {
  const Bytes data = Sample(200000);
  const Bytes good = CompressWithXzTool(data, "xz");
  Bytes corrupt = good;
  corrupt[corrupt.size() / 2] ^= 0x55;
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes notLzma = Sample(5000);
  struct Case {
    const char* name;
    Bytes input;
    int result;
    bool failed;  // "lzma_code failed: " printed
  };
  const Case cases[] = {
      {"empty", {}, 0, false},
      {"truncated", truncated, 0, false},
      {"corrupt", corrupt, 1, true},
      {"not LZMA", notLzma, 1, true},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{65536}}) {
      DecodeResult r = Decode(c.input, piece);
      EXPECT_EQ(c.result, r.result) << c.name;
      EXPECT_EQ(c.failed, r.errors.starts_with("lzma_code failed: ")) << c.name << ": " << r.errors;
      // Whatever was decoded before the end is a true prefix of the data.
      ASSERT_LE(r.output.size(), data.size()) << c.name;
      if (c.name == std::string("truncated")) {
        EXPECT_TRUE(std::equal(r.output.begin(), r.output.end(), data.begin())) << c.name;
      }
    }
  }
  EXPECT_EQ("lzma_code failed: 7", Decode(notLzma, 5000).errors);  // LZMA_FORMAT_ERROR
}

// A header that names a huge dictionary, in either container: the legacy .lzma header of 13
// bytes with a 4 GiB dictionary and an unknown size, and an .xz stream whose block asks for a
// 1.5 GiB dictionary. Both must fail before the decoder allocates it.
Bytes LzmaWithHugeDictionary() {
  Bytes header = {0x5D, 0xFF, 0xFF, 0xFF, 0xFF};  // lc 3, lp 0, pb 2; dictionary UINT32_MAX
  header.insert(header.end(), 8, 0xFF);           // uncompressed size unknown
  header.push_back(0x00);                         // the first byte of the range coder
  return header;
}

Bytes XzWithDictionary(uint32_t dictionaryBytes) {
  Bytes xz = CompressWithXzTool(Sample(1000), "xz", {"-1", "-T1"});
  // The block header follows the 12-byte stream header: its size byte, flags, the LZMA2 filter
  // (id 0x21, one property byte: the dictionary size), padding, CRC32 of what precedes it.
  const size_t block = 12;
  const size_t headerSize = (size_t{xz[block]} + 1) * 4;
  const size_t filter = block + 2;
  EXPECT_EQ(xz[filter], 0x21);
  EXPECT_EQ(xz[filter + 1], 0x01);
  lzma_filter lzma2{LZMA_FILTER_LZMA2, nullptr};
  lzma_options_lzma options{};
  options.dict_size = dictionaryBytes;
  lzma2.options = &options;
  uint32_t propertySize = 0;
  EXPECT_EQ(lzma_properties_size(&propertySize, &lzma2), LZMA_OK);
  EXPECT_EQ(lzma_properties_encode(&lzma2, &xz[filter + 2]), LZMA_OK);
  const uint32_t crc = lzma_crc32(&xz[block], headerSize - 4, 0);
  for (int i = 0; i < 4; ++i) xz[block + headerSize - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return xz;
}

TEST(DecodeLZMAStream, RefusesStreamsThatNeedMoreThanTheMemoryLimit) {
  struct Case {
    const char* name;
    Bytes input;
  };
  const Case cases[] = {
      {".lzma, 4 GiB dictionary", LzmaWithHugeDictionary()},
      {".xz, 1.5 GiB dictionary", XzWithDictionary(1536u << 20)},
  };
  for (uint64_t threads : {uint64_t{1}, kDefaultLZMAThreadMemory}) {
    ThreadMemoryLimit setting(threads);
    for (const Case& c : cases) {
      DecodeResult r = Decode(c.input, c.input.size());
      EXPECT_EQ(1, r.result) << c.name;
      EXPECT_TRUE(r.errors.starts_with("lzma_code failed: 6")) << c.name << ": " << r.errors;
      EXPECT_NE(r.errors.find("more memory to decode than the decoder's limit of 256 MiB"),
                std::string::npos)
          << c.name << ": " << r.errors;
      EXPECT_TRUE(r.output.empty()) << c.name;
    }
  }
  // The largest dictionary the builder writes still decodes, in both containers.
  const Bytes data = Sample(200000);
  const uint32_t largest = 9 | bundlekit::kExtremePresetFlag;
  for (auto method : {bundlekit::Compression::kLzma, bundlekit::Compression::kXz}) {
    DecodeResult r = Decode(bundlekit::Compress(data, method, largest).value(), 65536);
    EXPECT_EQ(0, r.result);
    EXPECT_TRUE(r.output == data);
  }
  // An .xz block with a dictionary just inside the limit passes the check (and then fails on
  // its data, which was made with another dictionary, or decodes).
  DecodeResult inside = Decode(XzWithDictionary(64u << 20), 65536);
  EXPECT_FALSE(inside.errors.starts_with("lzma_code failed: 6")) << inside.errors;
}

TEST(DecodeLZMAStream, StopsAtTheEndOfTheStreamAndReadsNoFurther) {
  const Bytes data = Sample(100000);
  Bytes input = CompressWithXzTool(data, "xz");
  const size_t streamSize = input.size();
  // The stream in one write, then the input stays open: the stage must end by itself.
  std::shared_ptr<RingBuffer> in;
  DecodeResult r = Decode(input, input.size(), /*keepOpen=*/true, &in);
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(r.output == data);
  // Bytes written after the end are still there, unread by the stage.
  ASSERT_EQ(5, RBWrite(*in, AsBytes("extra")));
  RBClose(*in);
  std::vector<uint8_t> rest(10);
  EXPECT_EQ(5, RBRead(*in, rest));

  // Trailing garbage in the same pieces as the stream is dropped, not decoded.
  Bytes withTrailer = input;
  withTrailer.resize(streamSize + 3000, 0xAB);
  for (size_t piece : {size_t{1}, size_t{102400}}) {
    r = Decode(withTrailer, piece);
    EXPECT_EQ(0, r.result);
    EXPECT_TRUE(r.output == data);
    EXPECT_EQ("", r.errors);
  }
}

}  // namespace
