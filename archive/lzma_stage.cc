// DecodeLZMAStream: the container told by its first byte, decoded by liblzma (the multi-threaded
// .xz decoder or the legacy .lzma decoder) between two ring buffers.
#include "archive/lzma_stage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "archive/lzma_decoder.h"

namespace {

constexpr uint8_t kXzFirstByte = 0xFD;

std::atomic<uint64_t> gThreadMemoryLimit{kDefaultLZMAThreadMemory};
std::atomic<uint64_t> gThreadMemoryHeld{0};  // the shares of running stages

const char* SetupErrorText(lzma_ret code) {
  switch (code) {
    case LZMA_MEM_ERROR:
      return "Memory allocation failed";
    case LZMA_OPTIONS_ERROR:
      return "Unsupported decompressor flags";
    default:
      return "Unknown error, possibly a bug";
  }
}

// Why a stream was refused, in a line a user can act on: its header asks for more memory than
// any archive of the builder needs, so it is damaged or not one of ours.
void ReportMemoryLimit(lzma_stream& stream) {
  // (What the stream would need is not told: the threaded decoder reports what it holds.)
  std::fprintf(stderr,
               "\nThe compressed stream needs more memory to decode than the decoder's limit of "
               "%llu MiB: it is damaged or was not made by the builder\n",
               static_cast<unsigned long long>(lzma_memlimit_get(&stream) >> 20));
}

// Ends the lzma_stream, and gives its share of the memory limit back, however the stage returns.
struct DecoderGuard {
  lzma_stream& stream;
  uint64_t share;
  ~DecoderGuard() {
    lzma_end(&stream);
    ReleaseLZMAThreadMemory(share);
  }
};

// Writes the bytes in pieces that fit the output (a write larger than a ring buffer would wait
// for ever); false once the output is closed.
bool WriteInPieces(RingBuffer& output, std::span<const uint8_t> bytes) {
  const std::size_t piece = static_cast<std::size_t>(output.capacity);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (RBWrite(output, bytes.subspan(at, std::min(piece, bytes.size() - at))) < 0) return false;
  }
  return true;
}

}  // namespace

void SetLZMAThreadMemoryLimit(uint64_t bytes) { gThreadMemoryLimit.store(bytes); }
uint64_t LZMAThreadMemoryLimit() { return gThreadMemoryLimit.load(); }

uint64_t ReserveLZMAThreadMemory() {
  const uint64_t limit = LZMAThreadMemoryLimit();
  uint64_t held = gThreadMemoryHeld.load();
  uint64_t share = 0;
  do {
    share = limit > held ? limit - held : 0;
  } while (!gThreadMemoryHeld.compare_exchange_weak(held, held + share));
  return share;
}

void ReleaseLZMAThreadMemory(uint64_t share) { gThreadMemoryHeld.fetch_sub(share); }

lzma_ret StartLZMADecoder(lzma_stream& stream, uint8_t firstByte, uint64_t threadMemory) {
  // Not .xz: the auto decoder takes it for legacy .lzma and, unlike lzma_alone_decoder, refuses
  // headers that no .lzma writer makes (LZMA_FORMAT_ERROR for data that is not LZMA at all).
  if (firstByte != kXzFirstByte) return lzma_auto_decoder(&stream, kLZMADecoderMemoryLimit, 0);
  lzma_mt options{};
  options.flags = 0;
  options.threads = lzma_cputhreads();
  if (options.threads == 0) options.threads = 1;
  options.timeout = 0;
  // Threads are added only while they fit; below one thread's need the decoder runs on one
  // thread, as long as that fits the decoder's own limit.
  options.memlimit_threading = std::max<uint64_t>(threadMemory, 1);
  options.memlimit_stop = std::max(kLZMADecoderMemoryLimit, threadMemory);
  return lzma_stream_decoder_mt(&stream, &options);
}

int DecodeLZMAStream(RingBuffer& input, RingBuffer& output, std::atomic<LZMAOutcome>* outcome) {
  auto end = [&](LZMAOutcome how, int result) {
    if (outcome != nullptr) outcome->store(how);
    RBClose(output);
    return result;
  };
  std::vector<uint8_t> in(kLZMAChunkBytes), out(kLZMAChunkBytes);
  lzma_stream stream = LZMA_STREAM_INIT;
  // The container is told by the first byte, so the decoder starts with the first input.
  int got = RBRead(input, in);
  if (got <= 0) return end(LZMAOutcome::kInputEnded, 0);  // closed before any byte
  const uint64_t share = in[0] == kXzFirstByte ? ReserveLZMAThreadMemory() : 0;
  lzma_ret code = StartLZMADecoder(stream, in[0], share);
  DecoderGuard guard{stream, share};
  if (code != LZMA_OK) {
    std::fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n",
                 SetupErrorText(code), static_cast<unsigned>(code));
    return end(LZMAOutcome::kFailed, 1);
  }
  LZMAOutcome ended = LZMAOutcome::kRunning;
  while (ended == LZMAOutcome::kRunning) {
    stream.next_in = in.data();
    stream.avail_in = static_cast<size_t>(got);
    // Decode until the decoder needs more input. With threads it decodes several blocks at once
    // only when the input runs ahead of the output, so input that is already there is handed
    // over as soon as the last is used up. Its output comes in bursts: a call without input may
    // return nothing while its threads still work (right after a call that filled the output),
    // so only an empty call after one that did not fill it, or LZMA_BUF_ERROR (no progress
    // twice), means that it waits for input. Only then does the stage wait for input, so it
    // never waits on an open input for the rest of a stream it already has.
    bool lastFilled = false;
    for (;;) {
      if (stream.avail_in == 0 && RBReadable(input) > 0) {
        got = RBRead(input, in);  // bytes are there: no wait
        if (got > 0) {
          stream.next_in = in.data();
          stream.avail_in = static_cast<size_t>(got);
        }
      }
      const bool hadInput = stream.avail_in > 0;
      stream.next_out = out.data();
      stream.avail_out = out.size();
      code = lzma_code(&stream, LZMA_RUN);
      if (code == LZMA_BUF_ERROR && !hadInput) break;
      if (code != LZMA_OK && code != LZMA_STREAM_END) {
        std::fprintf(stderr, "lzma_code failed: %d", static_cast<int>(code));
        if (code == LZMA_MEMLIMIT_ERROR) ReportMemoryLimit(stream);
        return end(LZMAOutcome::kFailed, 1);
      }
      const std::size_t produced = out.size() - stream.avail_out;
      // A call that produced nothing leaves the output as it is, closed or not.
      const bool written = WriteInPieces(output, std::span<const uint8_t>(out.data(), produced));
      if (code == LZMA_STREAM_END) {
        ended = LZMAOutcome::kStreamEnded;
        break;
      }
      if (!written) {
        ended = LZMAOutcome::kOutputClosed;  // nobody wants the rest
        break;
      }
      if (stream.avail_in == 0 && produced == 0 && !lastFilled && !hadInput) break;
      lastFilled = stream.avail_out == 0;
    }
    if (ended != LZMAOutcome::kRunning) break;
    got = RBRead(input, in);
    if (got <= 0) ended = LZMAOutcome::kInputEnded;  // closed and drained
  }
  return end(ended, 0);
}
