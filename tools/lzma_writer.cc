// LZMA compression of archive streams through liblzma: the .xz container with the
// multi-threaded encoder (blocks sized by the content, their sizes recorded, so that the reader
// decodes them in parallel; the bytes do not depend on the thread count) or the legacy .lzma
// container (lzma_alone_encoder, one thread: the format has no blocks). The compressor is itself
// a sink, so an archive is compressed while it is written.
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "archive/lzma_decoder.h"
#include "tools/bundle_writer.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

constexpr std::size_t kOutputChunk = 1 << 16;
constexpr uint32_t kProgressTimeoutMs = 250;
static_assert(kExtremePresetFlag == LZMA_PRESET_EXTREME);

std::atomic<uint32_t> gCompressionThreads{0};
std::atomic<uint32_t> gXzBlockBytes{0};
constexpr uint32_t kMaxCompressionThreads = 16384;  // liblzma's own limit

uint32_t CompressionThreads() {
  uint32_t threads = gCompressionThreads.load();
  if (threads == 0) threads = lzma_cputhreads();
  return std::clamp<uint32_t>(threads, 1, kMaxCompressionThreads);
}

class LzmaCompressor {
 public:
  explicit LzmaCompressor(ByteSink out) : out_(std::move(out)) {}
  ~LzmaCompressor() { lzma_end(&stream_); }
  LzmaCompressor(const LzmaCompressor&) = delete;
  LzmaCompressor& operator=(const LzmaCompressor&) = delete;

  bool Start(Compression method, uint32_t preset, uint32_t blockBytes, std::string* error) {
    if ((preset & ~LZMA_PRESET_EXTREME) > 9) return Fail(error, "the preset must be 0 to 9");
    lzma_ret status;
    if (method == Compression::kXz) {
      lzma_options_lzma options;
      if (lzma_lzma_preset(&options, preset)) return Fail(error, "unsupported preset");
      // A dictionary larger than a block is never used: every block starts afresh. Capping it
      // keeps each decoder thread's memory down at the higher presets.
      options.dict_size = std::min<uint32_t>(options.dict_size, blockBytes);
      lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
      lzma_mt mt{};
      mt.threads = CompressionThreads();
      mt.block_size = blockBytes;
      mt.filters = filters;
      mt.check = LZMA_CHECK_CRC64;
      // The encoder takes whole blocks of input at once and then works for seconds: a call
      // that waits this long returns without output, so that progress can be reported.
      mt.timeout = kProgressTimeoutMs;
      status = lzma_stream_encoder_mt(&stream_, &mt);
    } else {
      lzma_options_lzma options;
      if (lzma_lzma_preset(&options, preset)) return Fail(error, "unsupported preset");
      status = lzma_alone_encoder(&stream_, &options);
    }
    if (status != LZMA_OK) return Fail(error, Message("cannot start the compressor", status));
    return true;
  }

  bool Write(std::span<const uint8_t> bytes) {
    stream_.next_in = bytes.data();
    stream_.avail_in = bytes.size();
    while (stream_.avail_in > 0) {
      if (!Step(LZMA_RUN)) return false;
    }
    return true;
  }

  bool Finish(std::string* error) {
    for (;;) {
      lzma_ret status = Code(LZMA_FINISH);
      if (status == LZMA_STREAM_END) return true;
      if (status != LZMA_OK)
        return Fail(error, failure_.empty() ? Message("compression failed", status) : failure_);
    }
  }

  const std::string& failure() const { return failure_; }

  // Called after every step of the compressor (see Progress).
  void OnStep(std::function<void()> onStep) { onStep_ = std::move(onStep); }
  // Uncompressed bytes the compressor has worked through (not just taken in) and compressed
  // bytes it has made so far.
  void Progress(uint64_t* in, uint64_t* out) { lzma_get_progress(&stream_, in, out); }

 private:
  static std::string Message(const std::string& what, lzma_ret status) {
    return what + " (liblzma error " + std::to_string(static_cast<int>(status)) + ")";
  }

  bool Step(lzma_action action) {
    lzma_ret status = Code(action);
    if (status == LZMA_OK || status == LZMA_STREAM_END) return true;
    if (failure_.empty()) failure_ = Message("compression failed", status);
    return false;
  }

  // One lzma_code call into the output chunk, whose bytes then go on to the sink.
  lzma_ret Code(lzma_action action) {
    stream_.next_out = chunk_.data();
    stream_.avail_out = chunk_.size();
    lzma_ret status = lzma_code(&stream_, action);
    std::size_t produced = chunk_.size() - stream_.avail_out;
    if (produced > 0 && !out_(std::span(chunk_).first(produced))) {
      failure_ = "cannot write the compressed stream";
      return LZMA_PROG_ERROR;
    }
    if (onStep_) onStep_();
    return status;
  }

  ByteSink out_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> chunk_ = std::vector<uint8_t>(kOutputChunk);
  std::string failure_;
  std::function<void()> onStep_;
};

// Writes the archive of the entries through the compressor (or straight through) into `out`.
// With an observer, reports the bytes the compressor has worked through and the bytes it wrote
// every kObserveEvery bytes of input, or kObserveInterval apart while it works through input it
// holds, and once at the end.
bool WriteArchiveTo(std::span<const ArchiveEntry> entries, std::span<const uint8_t> privateKeyDer,
                    Compression method, uint32_t preset, const ByteSink& out, std::string* error,
                    const CompressionObserver& observe = {}) {
  constexpr uint64_t kObserveEvery = 4u << 20;
  constexpr auto kObserveInterval = std::chrono::milliseconds(kProgressTimeoutMs);
  struct : CompressionCount {
    uint64_t handedIn = 0;  // what the compressor has taken in, worked through or not
    uint64_t written = 0;   // what it has handed to `out`
  } count;
  uint64_t nextReport = kObserveEvery;
  ByteSink counted = [&](std::span<const uint8_t> bytes) {
    count.written += bytes.size();
    return out(bytes);
  };
  auto consumed = [&](std::size_t size) {
    count.bytesIn += size;
    if (method == Compression::kNone) count.bytesOut = count.bytesIn;
    if (observe && count.bytesIn >= nextReport) {
      observe(count);
      nextReport = count.bytesIn + kObserveEvery;
    }
  };
  const ByteSink& sink = observe ? counted : out;
  bool ok;
  if (method == Compression::kNone) {
    ByteSink plain = [&](std::span<const uint8_t> bytes) {
      consumed(bytes.size());
      return out(bytes);
    };
    ok = WriteArchiveStream(entries, privateKeyDer, observe ? plain : out, error);
  } else {
    LzmaCompressor compressor(sink);
    if (!compressor.Start(method, preset, XzBlockBytesFor(entries), error)) return false;
    auto lastReport = std::chrono::steady_clock::now();
    if (observe) {
      compressor.OnStep([&] {
        uint64_t in = 0, made = 0;
        compressor.Progress(&in, &made);
        const auto now = std::chrono::steady_clock::now();
        if (in < nextReport && now - lastReport < kObserveInterval) return;
        count.bytesIn = in;
        // Compressed bytes of blocks still in the workers' hands count too.
        count.bytesOut = std::max(count.written, made);
        observe(count);
        nextReport = in + kObserveEvery;
        lastReport = now;
      });
    }
    ByteSink toCompressor = [&](std::span<const uint8_t> bytes) {
      if (!compressor.Write(bytes)) return false;
      count.handedIn += bytes.size();
      return true;
    };
    std::string streamError;
    if (!WriteArchiveStream(entries, privateKeyDer, toCompressor, &streamError)) {
      return Fail(error, compressor.failure().empty() ? streamError : compressor.failure());
    }
    ok = compressor.Finish(error);
    count.bytesIn = count.handedIn;
    count.bytesOut = count.written;
  }
  if (ok && observe) observe(count);
  return ok;
}

}  // namespace

void SetCompressionThreads(uint32_t threads) { gCompressionThreads.store(threads); }
void SetXzBlockBytes(uint32_t bytes) { gXzBlockBytes.store(bytes); }

uint32_t XzBlockBytesFor(std::span<const ArchiveEntry> entries) {
  if (const uint32_t chosen = gXzBlockBytes.load(); chosen != 0) return chosen;
  uint64_t total = 0, inLargeFiles = 0;
  for (const ArchiveEntry& entry : entries) {
    std::error_code code;
    const uint64_t size = entry.sourceFile.empty()
                              ? entry.content.size()
                              : std::filesystem::file_size(entry.sourceFile, code);
    if (code) continue;  // its read fails later, with the reason
    total += size;
    if (size >= kXzLargeFileBlockBytes) inLargeFiles += size;
  }
  const bool largeFiles = total > 0 && static_cast<double>(inLargeFiles) >=
                                           kXzLargeFileShare * static_cast<double>(total);
  return largeFiles ? kXzLargeFileBlockBytes : kXzBlockBytes;
}

// Hands `bytes` to the reader's kind of decoder (its output goes nowhere) until they are used
// up, the compressed stream ends or the decoder fails; the last lzma_code status.
lzma_ret DecodeToNothing(lzma_stream& stream, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(1 << 16);
  stream.next_in = bytes.data();
  stream.avail_in = bytes.size();
  lzma_ret status = LZMA_OK;
  do {
    stream.next_out = out.data();
    stream.avail_out = out.size();
    status = lzma_code(&stream, LZMA_RUN);
    // A full output chunk may leave more output pending with no input left.
  } while (status == LZMA_OK && (stream.avail_in > 0 || stream.avail_out == 0));
  return status;
}

bool StartsLzmaStream(std::span<const uint8_t> head) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&stream, kLZMADecoderMemoryLimit, 0) != LZMA_OK) return false;
  lzma_ret status = DecodeToNothing(stream, head);
  lzma_end(&stream);
  return !head.empty() && (status == LZMA_OK || status == LZMA_STREAM_END);
}

bool CheckCompressedFile(const std::string& path, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Fail(error, SystemError("cannot read " + path));
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret status = lzma_auto_decoder(&stream, kLZMADecoderMemoryLimit, 0);
  std::vector<uint8_t> chunk(1 << 16);
  while (status == LZMA_OK) {
    std::size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
    if (got == 0) break;
    status = DecodeToNothing(stream, std::span(chunk).first(got));
  }
  bool readError = std::ferror(file) != 0;
  std::fclose(file);
  lzma_end(&stream);
  if (readError) return Fail(error, "cannot read " + path);
  if (status == LZMA_STREAM_END) return true;
  if (status == LZMA_OK) return Fail(error, path + " ends before its compressed stream does");
  return Fail(error, path + " is not a compressed archive (liblzma error " +
                         std::to_string(static_cast<int>(status)) + ")");
}

bool IsNestedArchiveEntry(const ArchiveEntry& entry) {
  const EntryKind kind = KindOfEntryType(EntryTypeNumber(entry.type));
  return kind != EntryKind::kFolder && kind != EntryKind::kPack200 &&
         entry.path.ends_with(kNestedArchiveSuffix);
}

bool CheckNestedArchives(std::span<const ArchiveEntry> entries, std::string* error) {
  constexpr std::size_t kHeadBytes = 4096;
  for (const ArchiveEntry& entry : entries) {
    if (!IsNestedArchiveEntry(entry)) continue;
    Bytes head;
    if (entry.sourceFile.empty()) {
      head.assign(entry.content.begin(),
                  entry.content.begin() +
                      static_cast<std::ptrdiff_t>(std::min(entry.content.size(), kHeadBytes)));
    } else {
      std::FILE* file = std::fopen(entry.sourceFile.c_str(), "rb");
      if (file == nullptr) return Fail(error, SystemError("cannot read " + entry.sourceFile));
      head.resize(kHeadBytes);
      head.resize(std::fread(head.data(), 1, head.size(), file));
      std::fclose(file);
    }
    if (!StartsLzmaStream(head)) {
      return Fail(error,
                  entry.path + " would be read as a nested archive, but " +
                      (entry.sourceFile.empty() ? std::string("its content") : entry.sourceFile) +
                      " is not a compressed archive");
    }
  }
  return true;
}

std::optional<Bytes> Compress(std::span<const uint8_t> data, Compression method, uint32_t preset,
                              std::string* error) {
  Bytes out;
  if (method == Compression::kNone) return Bytes(data.begin(), data.end());
  LzmaCompressor compressor([&out](std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  });
  const uint32_t blockBytes = gXzBlockBytes.load();
  if (!compressor.Start(method, preset, blockBytes != 0 ? blockBytes : kXzBlockBytes, error)) {
    return std::nullopt;
  }
  if (!compressor.Write(data)) {
    Fail(error, compressor.failure());
    return std::nullopt;
  }
  if (!compressor.Finish(error)) return std::nullopt;
  return out;
}

std::optional<Bytes> BuildCompressedArchive(std::span<const ArchiveEntry> entries,
                                            std::span<const uint8_t> privateKeyDer,
                                            Compression method, uint32_t preset,
                                            std::string* error) {
  Bytes out;
  ByteSink toMemory = [&out](std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
  };
  if (!WriteArchiveTo(entries, privateKeyDer, method, preset, toMemory, error)) return std::nullopt;
  return out;
}

bool WriteCompressedArchive(std::span<const ArchiveEntry> entries,
                            std::span<const uint8_t> privateKeyDer, Compression method,
                            uint32_t preset, const std::string& outPath, std::string* error,
                            const CompressionObserver& observe) {
  PendingFile file;
  if (!file.Open(outPath, 0644, error)) return false;
  std::string writeError;
  ByteSink toFile = [&](std::span<const uint8_t> bytes) { return file.Write(bytes, &writeError); };
  if (!WriteArchiveTo(entries, privateKeyDer, method, preset, toFile, error, observe)) {
    if (!writeError.empty()) Fail(error, writeError);
    return false;
  }
  return file.Commit(error);
}

}  // namespace bundlekit
