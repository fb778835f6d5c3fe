/*
 * Checks the splash drawing pixel by pixel, with no display or main loop. A typical test fills a
 * SplashDrawState by hand, renders it to an RgbCanvas and reads the colours back with At. Solid
 * images and marked tiles make the source of a pixel recognisable, while the built-in tiles are
 * checked for their own colours. The state only points to its image and tiles, so these must
 * outlive the renders that use them.
 */
#include "ui/splash_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using Pixel = std::array<int, 3>;

// Row 0 is the top of the canvas, unlike the splash's upward y. There is no bounds check, so x and
// row must lie inside the canvas.
Pixel At(const RgbCanvas& canvas, int x, int row) {
  const uint8_t* p = canvas.rgb.data() + (static_cast<size_t>(row) * canvas.width + x) * 3;
  return {p[0], p[1], p[2]};
}

// Steps 4 bytes a pixel and leaves the alpha out; tests that care about alpha read the bytes
// themselves.
Pixel At(const RgbaImage& image, int x, int row) {
  const uint8_t* p = image.rgba.data() + (static_cast<size_t>(row) * image.width + x) * 4;
  return {p[0], p[1], p[2]};
}

// Splits 0xRRGGBB: 0xBECDF5 gives {190, 205, 245}. The red part is not masked, so the value must
// stay within 24 bits.
Pixel Hex(uint32_t rgb) { return {int(rgb >> 16), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)}; }

// The colour RenderSplashRows fills its rows with before it draws anything.
constexpr Pixel kWhite{255, 255, 255};

// Alpha is straight, not multiplied into the colour, as DrawImage expects.
RgbaImage Solid(int width, int height, Pixel colour, int alpha = 255) {
  RgbaImage image{width, height, {}};
  for (int i = 0; i < width * height; ++i) {
    image.rgba.insert(image.rgba.end(),
                      {uint8_t(colour[0]), uint8_t(colour[1]), uint8_t(colour[2]), uint8_t(alpha)});
  }
  return image;
}

// A tile whose columns have distinct colours (red = base + column), so that the column of the
// tile that ended up at each canvas column can be read back.
RgbaImage MarkedTile(int width, int base) {
  // The sum base + column must fit a byte. The tests use bases 10, 100 and 200, so filled (10 to
  // 13), empty (100 to 103) and stripe (200 to 209) columns cannot be confused.
  RgbaImage tile{width, kSplashBarHeight, {}};
  for (int y = 0; y < kSplashBarHeight; ++y) {
    for (int x = 0; x < width; ++x)
      tile.rgba.insert(tile.rgba.end(), {uint8_t(base + x), 0, 0, 255});
  }
  return tile;
}

TEST(SplashTiles, HaveTheirSizesAndColours) {
  // Four pixels take 12 bytes and need no padding; ten take 30 and are padded to 32, so the stripe
  // tile also exercises the padding.
  EXPECT_EQ(RawRowBytes(4), 12);
  EXPECT_EQ(RawRowBytes(10), 32);
  SplashTiles tiles = BuildSplashTiles();
  EXPECT_EQ(tiles.filled.width, 4);
  EXPECT_EQ(tiles.empty.width, 4);
  EXPECT_EQ(tiles.stripe.width, 10);
  for (const RgbaImage* tile : {&tiles.filled, &tiles.empty, &tiles.stripe}) {
    EXPECT_EQ(tile->height, 18);
    // Byte 3 of each pixel is its alpha. The tiles must be opaque for one drawn later to hide the
    // overlapped column of its neighbour.
    for (size_t i = 3; i < tile->rgba.size(); i += 4) ASSERT_EQ(tile->rgba[i], 255);
  }
  // Rows 0 and 17 are the single top and bottom rows; rows 1 and 16 are the two ends of the
  // gradient between them, where the mix gives its end colours exactly. Column 3 has the edge
  // colours. In the stripe tile (0, 17) is dark as 17 % 10 = 7, and (3, 17) is light as 20 % 10 =
  // 0.
  struct Case {
    const RgbaImage* tile;
    int x, y;
    uint32_t rgb;
  } cases[] = {
      {&tiles.filled, 0, 0, 0xBECDF5},  {&tiles.filled, 0, 1, 0x83A0EB},
      {&tiles.filled, 1, 16, 0x3362DF}, {&tiles.filled, 2, 17, 0x0C3BB4},
      {&tiles.filled, 3, 1, 0x5179E4},  {&tiles.filled, 3, 16, 0x1140B7},
      {&tiles.empty, 0, 0, 0xDADADA},   {&tiles.empty, 0, 1, 0x929292},
      {&tiles.empty, 2, 16, 0xB2B2B2},  {&tiles.empty, 1, 17, 0x737373},
      {&tiles.empty, 3, 1, 0x767676},   {&tiles.empty, 3, 16, 0xA5A5A5},
      {&tiles.stripe, 0, 0, 0xBECDF5},  {&tiles.stripe, 5, 0, 0x96AEEF},
      {&tiles.stripe, 0, 17, 0x2457DD}, {&tiles.stripe, 3, 17, 0x3C69E0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(At(*c.tile, c.x, c.y), Hex(c.rgb)) << "x " << c.x << " y " << c.y;
  }
  // The stripes run diagonally: every row holds a light and a darker band of five points each,
  // and one row down the pattern sits one column further left (across the tile's edge too, so
  // tiles side by side continue it).
  auto light = [&](int x, int y) {
    auto brightness = [&](int column) {
      Pixel p = At(tiles.stripe, column, y);
      return p[0] + p[1] + p[2];
    };
    // The threshold is taken per row because the colours darken downwards: the dark band of row 0
    // sums to 563, more than the 389 of the light band in row 17. In row 0 the extremes are 563
    // and 640, so light means that twice the sum exceeds 1203.
    int darkest = brightness(0), lightest = darkest;
    for (int column = 1; column < 10; ++column) {
      darkest = std::min(darkest, brightness(column));
      lightest = std::max(lightest, brightness(column));
    }
    EXPECT_LT(darkest, lightest) << "row " << y << " has one colour";
    return brightness(x) * 2 > darkest + lightest;
  };
  for (int y = 0; y < 18; ++y) {
    int lightPoints = 0;
    for (int x = 0; x < 10; ++x) {
      lightPoints += light(x, y);
      // Row 0 has no row above to compare with. For column 9 the modulo reads column 0, which
      // stands for the next tile.
      if (y > 0) {
        EXPECT_EQ(light(x, y), light((x + 1) % 10, y - 1)) << "x " << x << " y " << y;
      }
    }
    EXPECT_EQ(lightPoints, 5) << "row " << y;
  }
}

// Bytes 1, 2, 3 are blue, green, red and come out as 3, 2, 1 with alpha 255. The second row must
// start at byte 8; a reader ignoring the padding would bring 0xEE into the image.
TEST(SplashTiles, ImageFromPixelsReadsPaddedBlueGreenRedRows) {
  // 2 x 2: 6 bytes of pixels and 2 of padding a row.
  const uint8_t raw[] = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
  RgbaImage image = ImageFromPixels(raw, 2, 2);
  EXPECT_EQ(image.rgba,
            (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255}));
}

// The odd space of 21 leaves 10 columns on the left and 11 on the right. From below, y = 40 - 5 -
// 3 = 32, which is canvas rows 3 to 7.
TEST(SplashView, ImageIsCentredHorizontallyWithTheMarginAboveIt) {
  const Pixel red{200, 10, 10};
  RgbaImage image = Solid(10, 5, red);
  SplashDrawState state;
  state.image = &image;
  state.imageWidth = 10;
  state.imageHeight = 5;
  state.margin = 3;
  RgbCanvas canvas = RenderSplash(state, 31, 40);
  ASSERT_EQ(canvas.rgb.size(), 31u * 40 * 3);
  // x = (31 - 10) / 2 = 10; top row = margin.
  for (int row = 0; row < 40; ++row) {
    for (int x = 0; x < 31; ++x) {
      bool inside = x >= 10 && x < 20 && row >= 3 && row < 8;
      ASSERT_EQ(At(canvas, x, row), inside ? red : kWhite) << "x " << x << " row " << row;
    }
  }
}

TEST(SplashView, TranslucentImagePixelsBlendOverWhite) {
  RgbaImage image = Solid(1, 1, {0, 100, 200}, 128);
  SplashDrawState state;
  state.image = &image;
  state.imageWidth = state.imageHeight = 1;
  RgbCanvas canvas = RenderSplash(state, 1, 1);
  // Repeats DrawImage's integer blend, where + 127 rounds to the nearest value: 0, 100 and 200 at
  // alpha 128 over white give 127, 177 and 227.
  auto blend = [](int c) { return (c * 128 + 255 * 127 + 127) / 255; };
  EXPECT_EQ(At(canvas, 0, 0), (Pixel{blend(0), blend(100), blend(200)}));
}

// Half of 200 is 100 filled points. The canvas is 12 rows taller than the bar, to show that the
// bar stays at the bottom.
TEST(SplashView, HalfBarIn200PointsPlacesFilledThenEmptyTilesEveryThreePoints) {
  SplashTiles tiles{MarkedTile(4, 10), MarkedTile(4, 100), MarkedTile(10, 200)};
  SplashDrawState state;
  state.progress = 50;
  state.tiles = &tiles;
  RgbCanvas canvas = RenderSplash(state, 200, 30);
  // Filled tiles at 0, 3, ..., 99 each show their first three columns (the next one covers the
  // fourth); the one at 99 is covered from 100 on by the empty tiles at 100, 103, ..., 199.
  for (int row = 30 - 18; row < 30; ++row) {
    for (int x = 0; x < 200; ++x) {
      int expected = x < 100 ? 10 + x % 3 : 100 + (x - 100) % 3;
      ASSERT_EQ(At(canvas, x, row)[0], expected) << "x " << x << " row " << row;
    }
  }
  for (int row = 0; row < 12; ++row) ASSERT_EQ(At(canvas, 0, row), kWhite);
}

// The boundary is width * progress / 100 rounded down: 57 * 2 / 100 = 1 and 57 * 99 / 100 = 56,
// while 1 percent gives 0 and shows no filled tile. At 2 percent the filled tile spans columns 0
// to 3, but the empty tiles drawn after it cover it from column 1.
TEST(SplashView, BarEnds) {
  SplashTiles tiles{MarkedTile(4, 10), MarkedTile(4, 100), MarkedTile(10, 200)};
  SplashDrawState state;
  state.tiles = &tiles;
  struct Case {
    int progress;
    int firstEmpty;  // first column showing an empty tile; width: none
  } cases[] = {{100, 57}, {0, 0}, {1, 0}, {2, 1}, {99, 56}};
  for (const Case& c : cases) {
    state.progress = c.progress;
    RgbCanvas canvas = RenderSplash(state, 57, 18);
    for (int x = 0; x < 57; ++x) {
      bool empty = At(canvas, x, 5)[0] >= 100;
      ASSERT_EQ(empty, x >= c.firstEmpty) << "progress " << c.progress << " x " << x;
    }
  }
}

// Either condition alone must leave the view white: tiles with progress -100, and progress 50 with
// null tiles.
TEST(SplashView, NoBarAtMinus100AndNoTilesBeforeTheyAreBuilt) {
  SplashTiles tiles{MarkedTile(4, 10), MarkedTile(4, 100), MarkedTile(10, 200)};
  SplashDrawState state;
  state.tiles = &tiles;
  state.progress = -100;
  RgbCanvas all = RenderSplash(state, 20, 20);
  state.tiles = nullptr;
  state.progress = 50;
  RgbCanvas none = RenderSplash(state, 20, 20);
  for (size_t i = 0; i < all.rgb.size(); ++i) {
    ASSERT_EQ(all.rgb[i], 255);
    ASSERT_EQ(none.rgb[i], 255);
  }
}

// The first tile is drawn at offset - period, so offset 7 starts it at -3 and canvas column 0
// shows tile column 3. Offsets 0 and 10 look alike, the tile being one period wide.
TEST(SplashView, StripesStartAtTheOffsetLessThePeriod) {
  SplashTiles tiles{MarkedTile(4, 10), MarkedTile(4, 100), MarkedTile(10, 200)};
  SplashDrawState state;
  state.tiles = &tiles;
  state.progress = -1;
  state.stripePeriod = 10;
  for (int offset : {0, 1, 7, 10}) {
    state.stripeOffset = offset;
    RgbCanvas canvas = RenderSplash(state, 45, 18);
    for (int x = 0; x < 45; ++x) {
      int column = ((x - (offset - 10)) % 10 + 10) % 10;
      ASSERT_EQ(At(canvas, x, 17)[0], 200 + column) << "offset " << offset << " x " << x;
    }
  }
}

// The period itself is reached before the wrap, so the cycle has 11 values; 13 steps show the wrap
// and the start of the next round.
TEST(SplashView, StripeOffsetRunsOneToThePeriodThenZero) {
  std::vector<int> seen;
  seen.reserve(13);
  int offset = 0;
  for (int i = 0; i < 13; ++i) seen.push_back(offset = NextStripeOffset(offset, 10));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1, 2}));
}

// With margin -4 the image covers rows -4 to 15, and the bar rows 12 to 29. Only the stripe offset
// changes, so redrawing the bar's rows must give the full picture. The image is translucent, so a
// redraw spilling above row 12 would blend it twice and show up as a difference.
TEST(SplashView, RedrawingRowsMatchesAFullDraw) {
  SplashTiles tiles = BuildSplashTiles();
  RgbaImage image = Solid(30, 20, {1, 2, 3}, 90);
  SplashDrawState state;
  state.image = &image;
  state.imageWidth = 30;
  state.imageHeight = 20;
  state.margin = -4;  // the image reaches into the bar's rows
  state.tiles = &tiles;
  state.progress = -1;
  state.stripeOffset = 3;
  RgbCanvas canvas = RenderSplash(state, 50, 30);
  state.stripeOffset = 4;
  RenderSplashRows(state, canvas, 12, 18);
  RgbCanvas full = RenderSplash(state, 50, 30);
  EXPECT_EQ(canvas.rgb, full.rgb);
}

// For INT32_MIN, y = 8 - 4 + 2147483648 no longer fits an int; it is computed in 64 bits and
// limited to 32768 either way, still far off an 8-point view. Negative margins push the image off
// the top, positive ones off the bottom.
TEST(SplashView, ExtremeMarginsPlaceTheImageOffTheViewWithoutOverflow) {
  RgbaImage image = Solid(4, 4, {9, 9, 9});
  SplashDrawState state;
  state.image = &image;
  state.imageWidth = state.imageHeight = 4;
  for (int margin : {INT32_MIN, INT32_MIN + 1, -100000, 100000, INT32_MAX}) {
    state.margin = margin;
    RgbCanvas canvas = RenderSplash(state, 8, 8);
    for (uint8_t byte : canvas.rgb) ASSERT_EQ(byte, 255) << "margin " << margin;
  }
}

// A side cut to 0 leaves no pixel bytes at all. The tall canvas is one pixel wide, which keeps it
// small at 8192 rows.
TEST(SplashView, SizesAreCutToTheLimit) {
  SplashDrawState state;
  RgbCanvas negative = RenderSplash(state, -5, 10);
  EXPECT_EQ(negative.width, 0);
  EXPECT_TRUE(negative.rgb.empty());
  RgbCanvas tall = RenderSplash(state, 1, kMaxSplashSide + 100);
  EXPECT_EQ(tall.height, kMaxSplashSide);
}

}  // namespace
