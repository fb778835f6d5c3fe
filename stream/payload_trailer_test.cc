/*
 * Encodes a trailer and decodes it again, then checks that the decoder refuses trailers that
 * contradict the file size, a damaged one and a short one.
 */
#include "stream/payload_trailer.h"

#include <gtest/gtest.h>

namespace {

TEST(PayloadTrailer, RoundTripAndWhatIsNoTrailer) {
  const auto bytes = EncodePayloadTrailer({1000, 5000});
  // 1000 bytes of program, 5000 of stream and 32 of trailer make 6032.
  std::optional<PayloadTrailer> read = DecodePayloadTrailer(bytes, 6032);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 1000u);
  EXPECT_EQ(read->length, 5000u);
  // Little-endian: the low byte of the offset first.
  EXPECT_EQ(bytes[16], 1000 & 0xFF);
  EXPECT_EQ(bytes[17], 1000 >> 8);

  struct Case {
    const char* what;
    PayloadTrailer trailer;
    uint64_t fileSize;
  } cases[] = {
      {"a file cut short before the trailer", {1000, 5000}, 6031},
      {"bytes beyond the stream", {1000, 5000}, 6033},
      {"no program before the stream", {0, 5000}, 5032},
      {"an empty stream", {6000, 0}, 6032},
      {"an offset past the file", {1u << 30, 5000}, 6032},
      {"a length that wraps around", {1000, ~uint64_t{0}}, 6032},
  };
  // The encoder checks nothing, so these trailers carry an intact magic and are refused for their
  // numbers alone.
  for (const Case& c : cases) {
    EXPECT_FALSE(DecodePayloadTrailer(EncodePayloadTrailer(c.trailer), c.fileSize)) << c.what;
  }
  auto damaged = bytes;
  // Byte 3 lies in the magic; offset and length still fit the file.
  damaged[3] ^= 1;
  EXPECT_FALSE(DecodePayloadTrailer(damaged, 6032));
  EXPECT_FALSE(DecodePayloadTrailer(std::span(bytes).first(31), 6032));
  EXPECT_FALSE(DecodePayloadTrailer(bytes, 20));
}

}  // namespace
