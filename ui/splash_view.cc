// Drawing of the splash view and the built-in tiles of its progress bar.
// The tiles are raw pixel rows made at compile time from their colours (blue, green, red bytes,
// rows padded to 4 bytes), then turned into images once, exactly like images read from a file.
#include "ui/splash_view.h"

#include <algorithm>
#include <array>

namespace {

struct Rgb {
  int r, g, b;
};

constexpr Rgb Mix(Rgb from, Rgb to, int step, int steps) {
  auto channel = [&](int a, int b) { return (a * (steps - step) + b * step + steps / 2) / steps; };
  return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b)};
}

template <int Width, int Height>
struct RawTile {
  std::array<uint8_t, static_cast<std::size_t>(RawRowBytes(Width)) * Height> bytes{};
  constexpr void Set(int x, int y, Rgb c) {
    const int at = y * RawRowBytes(Width) + x * 3;
    bytes[at] = static_cast<uint8_t>(c.b);
    bytes[at + 1] = static_cast<uint8_t>(c.g);
    bytes[at + 2] = static_cast<uint8_t>(c.r);
  }
};

// The look of a 4-point bar tile: a light top row, a vertical gradient, a dark bottom row and a
// darker rightmost column (where the next tile, drawn 3 points on, covers it).
struct BarTileLook {
  Rgb top, gradientFrom, gradientTo, bottom, edgeFrom, edgeTo;
};

constexpr RawTile<4, kSplashBarHeight> MakeBarTile(BarTileLook look) {
  RawTile<4, kSplashBarHeight> tile;
  constexpr int last = kSplashBarHeight - 1;
  for (int y = 0; y <= last; ++y) {
    for (int x = 0; x < 4; ++x) {
      Rgb c = y == 0      ? look.top
              : y == last ? look.bottom
                          : Mix(look.gradientFrom, look.gradientTo, y - 1, last - 2);
      if (x == 3 && y != last) c = Mix(look.edgeFrom, look.edgeTo, std::max(y - 1, 0), last - 2);
      tile.Set(x, y, c);
    }
  }
  return tile;
}

// Light and darker bands running diagonally, one band pair every 10 points, so that tiles drawn
// side by side continue the pattern.
constexpr RawTile<10, kSplashBarHeight> MakeStripeTile() {
  constexpr Rgb lightTop{0xBE, 0xCD, 0xF5}, darkTop{0x96, 0xAE, 0xEF};
  constexpr Rgb lightBottom{0x3C, 0x69, 0xE0}, darkBottom{0x24, 0x57, 0xDD};
  RawTile<10, kSplashBarHeight> tile;
  constexpr int last = kSplashBarHeight - 1;
  for (int y = 0; y <= last; ++y) {
    for (int x = 0; x < 10; ++x) {
      bool light = (x + y) % 10 < 5;
      tile.Set(x, y,
               light ? Mix(lightTop, lightBottom, y, last) : Mix(darkTop, darkBottom, y, last));
    }
  }
  return tile;
}

constexpr auto kFilledTile = MakeBarTile({{0xBE, 0xCD, 0xF5},
                                          {0x83, 0xA0, 0xEB},
                                          {0x33, 0x62, 0xDF},
                                          {0x0C, 0x3B, 0xB4},
                                          {0x51, 0x79, 0xE4},
                                          {0x11, 0x40, 0xB7}});
constexpr auto kEmptyTile = MakeBarTile({{0xDA, 0xDA, 0xDA},
                                         {0x92, 0x92, 0x92},
                                         {0xB2, 0xB2, 0xB2},
                                         {0x73, 0x73, 0x73},
                                         {0x76, 0x76, 0x76},
                                         {0xA5, 0xA5, 0xA5}});
constexpr auto kStripeTile = MakeStripeTile();

// Source-over with straight alpha onto an opaque canvas, only within rows [rowBegin, rowEnd).
void DrawImage(RgbCanvas& canvas, const RgbaImage& image, int left, int top, int rowBegin,
               int rowEnd) {
  const int y0 = std::max({top, rowBegin, 0});
  const int y1 = std::min({top + image.height, rowEnd, canvas.height});
  const int x0 = std::max(left, 0);
  const int x1 = std::min(left + image.width, canvas.width);
  if (x0 >= x1) return;
  for (int y = y0; y < y1; ++y) {
    const uint8_t* in =
        image.rgba.data() + (static_cast<size_t>(y - top) * image.width + (x0 - left)) * 4;
    uint8_t* out = canvas.rgb.data() + (static_cast<size_t>(y) * canvas.width + x0) * 3;
    for (int x = x0; x < x1; ++x, in += 4, out += 3) {
      const int alpha = in[3];
      if (alpha == 255) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      } else if (alpha != 0) {
        for (int c = 0; c < 3; ++c) {
          out[c] = static_cast<uint8_t>((in[c] * alpha + out[c] * (255 - alpha) + 127) / 255);
        }
      }
    }
  }
}

// Draws `image` at (x, y) in view coordinates (lower-left corner, y upwards).
void DrawAt(RgbCanvas& canvas, const RgbaImage& image, int x, int y, int rowBegin, int rowEnd) {
  DrawImage(canvas, image, x, canvas.height - y - image.height, rowBegin, rowEnd);
}

void DrawBar(const SplashDrawState& state, RgbCanvas& canvas, int rowBegin, int rowEnd) {
  const SplashTiles& tiles = *state.tiles;
  const int width = canvas.width;
  if (state.progress >= 0) {
    const int filled = state.progress == 100 ? width : width * state.progress / 100;
    // Neighbouring tiles overlap by one point.
    const int filledStep = std::max(1, tiles.filled.width - 1);
    const int emptyStep = std::max(1, tiles.empty.width - 1);
    if (filled > 0) {
      for (int x = 0; x < filled; x += filledStep)
        DrawAt(canvas, tiles.filled, x, 0, rowBegin, rowEnd);
    }
    for (int x = filled; x < width; x += emptyStep)
      DrawAt(canvas, tiles.empty, x, 0, rowBegin, rowEnd);
  } else if (state.progress == -1) {
    const int step = std::max(1, tiles.stripe.width);
    for (int x = state.stripeOffset - state.stripePeriod; x < width; x += step) {
      DrawAt(canvas, tiles.stripe, x, 0, rowBegin, rowEnd);
    }
  }
}

}  // namespace

RgbaImage ImageFromPixels(std::span<const uint8_t> bgrRows, int width, int height) {
  RgbaImage image;
  if (width <= 0 || height <= 0) return image;
  image.width = width;
  image.height = height;
  image.rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  const size_t rowBytes = static_cast<size_t>(RawRowBytes(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t in = y * rowBytes + static_cast<size_t>(x) * 3;
      uint8_t* out = image.rgba.data() + (static_cast<size_t>(y) * width + x) * 4;
      if (in + 2 < bgrRows.size()) {
        out[0] = bgrRows[in + 2];
        out[1] = bgrRows[in + 1];
        out[2] = bgrRows[in];
      }
      out[3] = 255;
    }
  }
  return image;
}

SplashTiles BuildSplashTiles() {
  return {ImageFromPixels(kFilledTile.bytes, 4, kSplashBarHeight),
          ImageFromPixels(kEmptyTile.bytes, 4, kSplashBarHeight),
          ImageFromPixels(kStripeTile.bytes, 10, kSplashBarHeight)};
}

RgbCanvas RenderSplash(const SplashDrawState& state, int width, int height) {
  RgbCanvas canvas;
  canvas.width = std::clamp(width, 0, kMaxSplashSide);
  canvas.height = std::clamp(height, 0, kMaxSplashSide);
  canvas.rgb.resize(static_cast<size_t>(canvas.width) * canvas.height * 3);
  RenderSplashRows(state, canvas, 0, canvas.height);
  return canvas;
}

void RenderSplashRows(const SplashDrawState& state, RgbCanvas& canvas, int firstRow, int rowCount) {
  const int rowBegin = std::max(firstRow, 0);
  const int rowEnd = std::min(firstRow + rowCount, canvas.height);
  if (rowBegin >= rowEnd || canvas.width <= 0) return;
  std::fill(canvas.rgb.begin() + static_cast<ptrdiff_t>(rowBegin) * canvas.width * 3,
            canvas.rgb.begin() + static_cast<ptrdiff_t>(rowEnd) * canvas.width * 3, uint8_t{255});
  if (state.image) {
    // Centred horizontally (integer division), the margin above it.
    // The margin is the bundle's to choose: y is worked out wide and kept within a range where
    // every position beyond it is off the view anyway.
    const int x = (canvas.width - state.imageWidth) / 2;
    const int64_t y = int64_t{canvas.height} - state.imageHeight - state.margin;
    constexpr int64_t kFarOff = 4 * int64_t{kMaxSplashSide};
    DrawAt(canvas, *state.image, x, static_cast<int>(std::clamp(y, -kFarOff, kFarOff)), rowBegin,
           rowEnd);
  }
  if (state.tiles) DrawBar(state, canvas, rowBegin, rowEnd);
}

int NextStripeOffset(int offset, int period) { return offset < period ? offset + 1 : 0; }
