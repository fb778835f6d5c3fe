#include "platform/icon_theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace {

using ::testing::ElementsAre;

using Pixel = std::array<uint8_t, 4>;

RgbaImage Filled(int width, int height, const std::function<Pixel(int x, int y)>& colour) {
  RgbaImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Pixel p = colour(x, y);
      image.rgba.insert(image.rgba.end(), p.begin(), p.end());
    }
  }
  return image;
}

Pixel At(const RgbaImage& image, int x, int y) {
  const uint8_t* p = &image.rgba[(static_cast<size_t>(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};
constexpr Pixel kClear{0, 0, 0, 0};

TEST(IconTheme, SizesUpToTheLargestImageAndAlwaysTheSmallOnes) {
  EXPECT_THAT(ThemeIconSizesFor(512), ElementsAre(16, 22, 24, 32, 48, 64, 128, 256, 512));
  EXPECT_THAT(ThemeIconSizesFor(200), ElementsAre(16, 22, 24, 32, 48, 64, 128));
  EXPECT_THAT(ThemeIconSizesFor(20), ElementsAre(16, 22, 24, 32, 48));
}

TEST(IconTheme, EachSizeIsMadeFromTheSmallestImageThatIsLargeEnough) {
  const RgbaImage images[] = {Filled(32, 32, [](int, int) { return kRed; }),
                              Filled(256, 200, [](int, int) { return kRed; }),
                              Filled(64, 64, [](int, int) { return kRed; })};
  EXPECT_EQ(IconSourceFor(images, 16), &images[0]);
  EXPECT_EQ(IconSourceFor(images, 32), &images[0]);
  EXPECT_EQ(IconSourceFor(images, 48), &images[2]);
  EXPECT_EQ(IconSourceFor(images, 128), &images[1]);
  EXPECT_EQ(IconSourceFor(images, 512), &images[1]);  // none is that large: the largest
  EXPECT_EQ(IconSourceFor({}, 16), nullptr);
}

TEST(IconTheme, ShrinkingKeepsFlatAreasAndEdgesOnPixelBoundaries) {
  // Left half red, right half blue: each output pixel covers one colour only.
  const RgbaImage halves = Filled(64, 64, [](int x, int) { return x < 32 ? kRed : kBlue; });
  const RgbaImage small = SquareIcon(halves, 16);
  ASSERT_EQ(small.width, 16);
  ASSERT_EQ(small.height, 16);
  for (int y : {0, 15}) {
    EXPECT_EQ(At(small, 0, y), kRed);
    EXPECT_EQ(At(small, 7, y), kRed);
    EXPECT_EQ(At(small, 8, y), kBlue);
    EXPECT_EQ(At(small, 15, y), kBlue);
  }
  // Three to one: the middle output pixel of a 3-pixel stripe pattern is an even mix.
  const RgbaImage stripes = Filled(3, 3, [](int x, int) { return x == 1 ? kBlue : kRed; });
  EXPECT_EQ(At(SquareIcon(stripes, 1), 0, 0), (Pixel{170, 0, 85, 255}));
}

TEST(IconTheme, TransparentPixelsLeaveNoDarkFringe) {
  // White opaque on the left, transparent black on the right: the mixed pixel stays white and is
  // half transparent (a plain average would give grey).
  const RgbaImage image = Filled(2, 2, [](int x, int) {
    return x == 0 ? Pixel{255, 255, 255, 255} : kClear;
  });
  EXPECT_EQ(At(SquareIcon(image, 1), 0, 0), (Pixel{255, 255, 255, 128}));
}

TEST(IconTheme, AWideImageIsCentredOnATransparentSquare) {
  const RgbaImage wide = Filled(64, 32, [](int, int) { return kRed; });
  const RgbaImage icon = SquareIcon(wide, 16);
  EXPECT_EQ(At(icon, 8, 0), kClear);
  EXPECT_EQ(At(icon, 8, 3), kClear);
  EXPECT_EQ(At(icon, 8, 4), kRed);
  EXPECT_EQ(At(icon, 8, 11), kRed);
  EXPECT_EQ(At(icon, 8, 12), kClear);
}

TEST(IconTheme, GrowingInterpolatesWithoutLeavingTheSourceColours) {
  const RgbaImage tiny = Filled(2, 2, [](int x, int) { return x == 0 ? kRed : kBlue; });
  const RgbaImage icon = SquareIcon(tiny, 48);
  EXPECT_EQ(At(icon, 0, 0), kRed);  // the outer quarter keeps the edge pixel's colour
  EXPECT_EQ(At(icon, 47, 47), kBlue);
  const Pixel middle = At(icon, 24, 10);
  EXPECT_EQ(middle[3], 255);
  EXPECT_EQ(middle[0] + middle[2], 255);  // a mix of the two, nothing else
  EXPECT_EQ(SquareIcon(RgbaImage{}, 16).rgba.size(), 0u);
}

}  // namespace
