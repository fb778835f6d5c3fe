// The archive entry reader as the installer uses it on a tail: ExtractNextEntry, one entry at a
// time with no hash, into a scratch folder (nested "p2.l2" entries start their own decoding
// chain). The input is the entry stream.
#include <cstdint>

#include "archive/unarchiver.h"
#include "fuzz/fuzz_support.h"
#include "stream/ring_buffer.h"

namespace {
constexpr int kEntriesRead = 8;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("entry");
  std::shared_ptr<RingBuffer> input = RBCreate(1, static_cast<int>(size) + 1);
  (void)RBWrite(*input, {data, size});
  RBClose(*input);
  RunUntilExit([&] {
    for (int i = 0; i < kEntriesRead; ++i) (void)ExtractNextEntry(*input, scratch.Path());
  });
  scratch.Reset();
  return 0;
}
