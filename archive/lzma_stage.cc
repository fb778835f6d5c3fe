// DecodeLZMAStream: liblzma's auto decoder (no concatenated streams, no memory limit) between two
// ring buffers.
#include "archive/lzma_stage.h"

#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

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

}  // namespace

int DecodeLZMAStream(RingBuffer& input, RingBuffer& output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret code = lzma_auto_decoder(&stream, UINT64_MAX, 0);
  if (code != LZMA_OK) {
    std::fprintf(stderr, "Error initializing the decoder: %s (error code %u)\n",
                 SetupErrorText(code), static_cast<unsigned>(code));
    RBClose(output);
    return 1;
  }
  std::vector<uint8_t> in(kLZMAChunkBytes), out(kLZMAChunkBytes);
  bool ended = false;
  while (!ended) {
    int got = RBRead(input, in);
    if (got <= 0) break;  // input closed and drained
    stream.next_in = in.data();
    stream.avail_in = static_cast<size_t>(got);
    // Go on while input is left or the output chunk came back full: in the second case the
    // decoder may still hold decoded bytes, which must not wait for (or be lost without) more
    // input.
    do {
      stream.next_out = out.data();
      stream.avail_out = out.size();
      code = lzma_code(&stream, LZMA_RUN);
      if (code != LZMA_OK && code != LZMA_STREAM_END) {
        lzma_end(&stream);
        std::fprintf(stderr, "lzma_code failed: %d", static_cast<int>(code));
        RBClose(output);
        return 1;
      }
      std::span<const uint8_t> produced(out.data(), out.size() - stream.avail_out);
      if (RBWrite(output, produced) < 0) {
        ended = true;  // the consumer closed the output: nobody wants the rest
        break;
      }
      if (code == LZMA_STREAM_END) ended = true;
    } while (!ended && (stream.avail_in > 0 || stream.avail_out == 0));
  }
  RBClose(output);
  lzma_end(&stream);
  return 0;
}
