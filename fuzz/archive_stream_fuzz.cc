// A whole archive stream without the LZMA stage: ExtractArchive (entries, mixed hash, signature
// block and the check at the end) into a scratch folder. The first input byte decides whether
// the seed key is loaded (odd) or no key (even); the rest is the stream.
#include <cstdint>

#include "archive/unarchiver.h"
#include "fuzz/fuzz_support.h"
#include "stream/ring_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("stream");
  if (size == 0) return 0;
  UseSeedKey((data[0] & 1) != 0);
  std::shared_ptr<RingBuffer> input = RBCreate(1, static_cast<int>(size));
  (void)RBWrite(*input, {data + 1, size - 1});
  RBClose(*input);
  RunUntilExit([&] { (void)ExtractArchive(*input, scratch.Path()); });
  UseSeedKey(false);
  scratch.Reset();
  return 0;
}
