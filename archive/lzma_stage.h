// The UnLZMAer's body: decodes the .xz or legacy .lzma stream arriving in one ring buffer into
// another with liblzma, up to kLZMAChunkBytes in and out at a time. .xz input goes through
// liblzma's multi-threaded decoder (one thread per core, as many as fit into a memory limit; one
// thread for a stream of a single block), legacy .lzma single-threaded. Runs on the UnLZMAer stage
// thread; the two ring buffers are its only shared state. Messages go to standard error only.
// The decoder's set-up, for whoever decodes with liblzma directly, is archive/lzma_decoder.h.
#pragma once
#include <atomic>
#include <cstdint>

#include "stream/ring_buffer.h"

// Large enough that a decoder running on every core hands its output on in few ring writes.
inline constexpr int kLZMAChunkBytes = 256 * 1024;

// What the .xz decoder's threads may use together by default (liblzma counts a thread as its
// dictionary, its block's input and output, and finished output still waiting to be taken).
// A builder archive of large files (4 MiB blocks) decodes on about 20 threads within it, one of
// small files (16 MiB blocks) on about 7; with the stages' buffers the whole process stays
// within 320 MiB whatever the core count.
inline constexpr uint64_t kDefaultLZMAThreadMemory = 224ull << 20;

// What one decoder may use, whatever its stream's header asks for: a hostile header can name a
// dictionary of gigabytes in a few bytes. The builder's largest preset (9e, a 64 MiB dictionary)
// needs about 65 MiB. A stream over it fails to decode. A multi-threaded .xz decoder may use its
// threads' share when that is larger.
inline constexpr uint64_t kLZMADecoderMemoryLimit = 256ull << 20;

// The memory limit that decides how many decoder threads run, for all stages of the process
// together (a nested archive is decoded while its outer archive is). Never fewer than one
// thread: a stream needing more decodes on one thread, with no limit. A process-wide setting,
// read when a stage starts.
void SetLZMAThreadMemoryLimit(uint64_t bytes);
[[nodiscard]] uint64_t LZMAThreadMemoryLimit();

// The share of the limit that a starting stage takes: what the running ones left (possibly 0).
// Every share is given back when its stage ends.
[[nodiscard]] uint64_t ReserveLZMAThreadMemory();
void ReleaseLZMAThreadMemory(uint64_t share);

// How a stage ended, stored before it closes its output (so whoever sees the output end can
// read it).
enum class LZMAOutcome : int {
  kRunning,       // not ended yet
  kStreamEnded,   // the end of the compressed stream
  kInputEnded,    // the input closed before the end of the stream
  kOutputClosed,  // the consumer closed the output first
  kFailed,        // the decoder could not be set up or reported an error
};

// 0 when the stage ended normally (end of the compressed stream, end of its input, or its
// output closed by the consumer), 1 when the decoder could not be set up or reported an error.
// Always closes `output`; never closes `input`, and reads nothing after the end of the stream.
// With `outcome`, stores how it ended.
[[nodiscard]] int DecodeLZMAStream(RingBuffer& input, RingBuffer& output,
                                   std::atomic<LZMAOutcome>* outcome = nullptr);
