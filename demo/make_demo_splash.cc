// Writes the demo's native splash image (PNG): a gradient card with a few bands, so that the
// splash window and its progress bar are easy to see on a desktop.
//   make_demo_splash OUT.png
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/png_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 1;
  }
  const int width = 480, height = 270;
  RgbaImage image{width, height, {}};
  image.rgba.reserve(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool frame = x < 4 || y < 4 || x >= width - 4 || y >= height - 4;
      // Three light bands across the middle, like lines of a title.
      const bool band = x > 60 && x < width - 60 &&
                        ((y > 80 && y < 100) || (y > 120 && y < 132 && x < width - 160) ||
                         (y > 146 && y < 158 && x < width - 220));
      uint8_t r = static_cast<uint8_t>(20 + x * 60 / width);
      uint8_t g = static_cast<uint8_t>(60 + y * 90 / height);
      uint8_t b = static_cast<uint8_t>(150 + x * 80 / width);
      if (band) r = g = b = 235;
      if (frame) r = g = b = 250;
      image.rgba.insert(image.rgba.end(), {r, g, b, 255});
    }
  }
  if (!WritePngImage(argv[1], image)) {
    std::fprintf(stderr, "make_demo_splash: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
