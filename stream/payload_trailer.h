// The layout of the one-file installer: the self-extracting program, then the installer bundle
// as a compressed archive stream, then a trailer of 32 bytes that says where that stream lies:
//   16 bytes  "BXSelfExtract\x00\x00\x01" (the format's name and version)
//    8 bytes  the stream's offset from the start of the file, little-endian
//    8 bytes  the stream's length, little-endian
// The trailer ends the file: a download cut short has none, so the program finds out before it
// extracts a byte. Written by the bundle builder, read by the self-extracting program.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>

inline constexpr std::size_t kPayloadTrailerBytes = 32;

struct PayloadTrailer {
  uint64_t offset = 0;
  uint64_t length = 0;
};

std::array<uint8_t, kPayloadTrailerBytes> EncodePayloadTrailer(const PayloadTrailer& trailer);
// The trailer of a file of `fileSize` bytes whose last 32 bytes are `last`; nullopt when they
// are no trailer, or when the stream it names does not lie whole between the program and it.
std::optional<PayloadTrailer> DecodePayloadTrailer(std::span<const uint8_t> last,
                                                   uint64_t fileSize);
