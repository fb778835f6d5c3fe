// The whole extraction chain as a nested archive or a download runs it: the UnLZMAer and the
// UnArchiver threads over ring buffers, into a scratch folder. The first input byte decides
// whether the seed key is loaded (odd) or no key (even); the rest is the compressed archive.
#include <cstdint>

#include "archive/extractor_chain.h"
#include "fuzz/fuzz_support.h"
#include "stream/ring_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("chain");
  if (size == 0) return 0;
  UseSeedKey((data[0] & 1) != 0);
  RunUntilExit([&] {
    std::shared_ptr<RingBuffer> input = RBCreate(1, static_cast<int>(size));
    ArchiveExtractorHandle chain = StartArchiveExtractor(input, scratch.Path());
    (void)RBWrite(*input, {data + 1, size - 1});
    RBClose(*input);
    FinishArchiveExtractor(chain);
  });
  UseSeedKey(false);
  scratch.Reset();
  return 0;
}
