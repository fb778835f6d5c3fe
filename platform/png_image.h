// PNG files read into and written from plain RGBA pixel rows: the splash image, and the images
// that tests and the demo write. Any colour type and bit depth libpng reads is accepted; the
// result is always 8-bit RGBA with straight (not premultiplied) alpha. No shared state.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows from the top down, 4 bytes a pixel, no padding
};

// Images larger than this in either direction are refused, so that a file cannot make us
// allocate without bound.
inline constexpr int kMaxPngSide = 8192;

// Reads the file. False (and `image` untouched) when it is missing, unreadable, not a PNG or
// larger than kMaxPngSide.
[[nodiscard]] bool ReadPngImage(const std::string& path, RgbaImage& image);
// Writes an 8-bit RGBA PNG; false when the file cannot be written or the image is inconsistent.
[[nodiscard]] bool WritePngImage(const std::string& path, const RgbaImage& image);
