// The UnLZMAer's body: decodes the .xz or legacy .lzma stream arriving in one ring buffer into
// another with liblzma, 51,200 bytes in and out at a time. Runs on the UnLZMAer stage thread;
// the two ring buffers are its only shared state. Messages go to standard error only.
#pragma once
#include "stream/ring_buffer.h"

inline constexpr int kLZMAChunkBytes = 51200;

// 0 when the stage ended normally (end of the compressed stream, end of its input, or its
// output closed by the consumer), 1 when the decoder could not be set up or reported an error.
// Always closes `output`; never closes `input`, and reads nothing after the end of the stream.
[[nodiscard]] int DecodeLZMAStream(RingBuffer& input, RingBuffer& output);
