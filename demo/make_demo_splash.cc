// Writes the demo's native splash image (PNG): a gradient card with a few bands, so that the
// splash window and its progress bar are easy to see on a desktop; and with a second name, the
// demo's application icon: the same card, square, with rounded corners on a transparent ground.
//   make_demo_splash OUT.png [ICON.png]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/png_image.h"

namespace {

// 256 x 256: the gradient, three bands, corners of radius 40 left transparent (with one pixel of
// soft edge).
RgbaImage DemoIcon() {
  const int side = 256, radius = 40;
  RgbaImage icon{side, side, {}};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const int cx = x < radius ? radius : x >= side - radius ? side - 1 - radius : x;
      const int cy = y < radius ? radius : y >= side - radius ? side - 1 - radius : y;
      const double distance = std::hypot(x - cx, y - cy);
      const double cover = std::clamp(radius + 0.5 - distance, 0.0, 1.0);
      const bool band =
          x > 48 && x < side - 48 && ((y > 86 && y < 110) || (y > 126 && y < 142 && x < side - 90));
      uint8_t r = static_cast<uint8_t>(20 + x * 60 / side);
      uint8_t g = static_cast<uint8_t>(60 + y * 90 / side);
      uint8_t b = static_cast<uint8_t>(150 + x * 80 / side);
      if (band) r = g = b = 240;
      icon.rgba.insert(icon.rgba.end(), {r, g, b, static_cast<uint8_t>(std::lround(cover * 255))});
    }
  }
  return icon;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png [ICON.png]\n", argv[0]);
    return 1;
  }
  if (argc == 3 && !WritePngImage(argv[2], DemoIcon())) {
    std::fprintf(stderr, "make_demo_splash: cannot write %s\n", argv[2]);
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
