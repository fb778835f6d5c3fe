// The decoder set-up that the UnLZMAer (archive/lzma_stage.h) uses, for code that decodes with
// liblzma itself (the builder's check of nested archives, the tests). Apart from lzma_stage.h so
// that the stage's users do not get liblzma's headers. Any thread.
#pragma once
#include <lzma.h>

#include <cstdint>

#include "archive/lzma_stage.h"

// Sets up `stream` (LZMA_STREAM_INIT) for the container that starts with `firstByte`: .xz (0xFD,
// the first byte of its magic) with the multi-threaded decoder, one thread per core as long as
// the threads fit into `threadMemory` together; anything else as legacy .lzma. Decoding stops
// with LZMA_MEMLIMIT_ERROR when the stream needs more than kLZMADecoderMemoryLimit (or the
// threads' share, when larger); no concatenated streams.
[[nodiscard]] lzma_ret StartLZMADecoder(lzma_stream& stream, uint8_t firstByte,
                                        uint64_t threadMemory);
