// The one-file installer's trailer, read and written by the same code.
#include "stream/payload_trailer.h"

#include <algorithm>

namespace {

constexpr std::array<uint8_t, 16> kMagic = {'B', 'X', 'S', 'e', 'l', 'f', 'E', 'x',
                                            't', 'r', 'a', 'c', 't', 0,   0,   1};

// Shifting makes the file's byte order independent of the host's: 1000 is written as E8 03 and six
// zeros.
void PutLittleEndian(uint64_t value, uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t LittleEndian(const uint8_t* in) {
  uint64_t value = 0;
  // Goes from the highest byte down: 03 gives 3, then E8 gives 3 * 256 + 232 = 1000.
  for (int i = 7; i >= 0; --i) value = value << 8 | in[i];
  return value;
}

}  // namespace

std::array<uint8_t, kPayloadTrailerBytes> EncodePayloadTrailer(const PayloadTrailer& trailer) {
  std::array<uint8_t, kPayloadTrailerBytes> bytes{};
  std::copy(kMagic.begin(), kMagic.end(), bytes.begin());
  PutLittleEndian(trailer.offset, bytes.data() + 16);
  PutLittleEndian(trailer.length, bytes.data() + 24);
  return bytes;
}

std::optional<PayloadTrailer> DecodePayloadTrailer(std::span<const uint8_t> last,
                                                   uint64_t fileSize) {
  // The size tests come first: std::equal reads 16 bytes of `last`, and the subtraction below
  // would wrap for a file under 32 bytes.
  if (last.size() != kPayloadTrailerBytes || fileSize < kPayloadTrailerBytes ||
      !std::equal(kMagic.begin(), kMagic.end(), last.begin())) {
    return std::nullopt;
  }
  const PayloadTrailer trailer{LittleEndian(last.data() + 16), LittleEndian(last.data() + 24)};
  // The stream ends where the trailer begins, and the program comes before it.
  const uint64_t end = fileSize - kPayloadTrailerBytes;
  // With offset < end tested first, end - offset cannot wrap, as offset + length could. A
  // 6032-byte file has end 6000, so offset 1000 admits only length 5000.
  if (trailer.offset == 0 || trailer.offset >= end || trailer.length != end - trailer.offset) {
    return std::nullopt;
  }
  return trailer;
}
