// HexToBytes and Base64Decode, the decoders of the tail's public key and the params file's
// splash image. The first two input bytes give HexToBytes its limit; the rest is the text. Both
// must stay within what the text can give.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "support/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  if (size < 2) return 0;
  const std::size_t limit =
      static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  RunUntilExit([&] {
    const std::vector<uint8_t> bytes = HexToBytes(text, limit);
    // One byte for each two digits at most, and never the limit's last byte (the NUL's place).
    if (bytes.size() > text.size() / 2 + 1 || (limit > 0 && bytes.size() >= limit)) std::abort();
    const std::optional<std::vector<uint8_t>> decoded = Base64Decode(text);
    if (decoded && decoded->size() > text.size() / 4 * 3) std::abort();
  });
  return 0;
}
