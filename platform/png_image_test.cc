/*
 * Checks the PNG reader and writer against each other and against files made to fail. Most inputs
 * are written by WritePngImage into a temporary folder and read back; the greyscale one is made
 * with libpng directly, since the writer emits only RGBA. Failure cases start from a known image
 * or a deliberately wrong buffer size, so both the returned value and the absence of side effects
 * can be seen.
 */
#include "platform/png_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/test_util.h"

namespace {

class PngImageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string Path(const char* name) const { return dir_ / name; }
  TempDir dir_{"/tmp", "png-image-test"};
};

// The channels follow different formulas, so swapped channels, rows or columns show up: pixel (1,
// 2) is 7, 10, 3, 254. Alpha varies too, which would expose premultiplying.
RgbaImage Gradient(int width, int height) {
  RgbaImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.rgba.insert(image.rgba.end(),
                        {static_cast<uint8_t>(x * 7), static_cast<uint8_t>(y * 5),
                         static_cast<uint8_t>(x + y), static_cast<uint8_t>(255 - x)});
    }
  }
  return image;
}

TEST_F(PngImageTest, WrittenImageReadsBackPixelForPixel) {
  RgbaImage written = Gradient(37, 11);
  ASSERT_TRUE(WritePngImage(Path("a.png"), written));
  RgbaImage read;
  ASSERT_TRUE(ReadPngImage(Path("a.png"), read));
  EXPECT_EQ(read.width, 37);
  EXPECT_EQ(read.height, 11);
  EXPECT_EQ(read.rgba, written.rgba);
}

TEST_F(PngImageTest, GreyscaleFileIsConvertedToOpaqueRgba) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = 2;
  png.height = 1;
  png.format = PNG_FORMAT_GRAY;
  const uint8_t grey[] = {0x10, 0xF0};
  ASSERT_TRUE(png_image_write_to_file(&png, Path("g.png").c_str(), 0, grey, 0, nullptr));
  RgbaImage read;
  ASSERT_TRUE(ReadPngImage(Path("g.png"), read));
  // Each grey value is repeated in red, green and blue, and alpha is filled in as 255.
  EXPECT_EQ(read.rgba, (std::vector<uint8_t>{0x10, 0x10, 0x10, 255, 0xF0, 0xF0, 0xF0, 255}));
}

TEST_F(PngImageTest, UnreadableFilesLeaveTheImageUntouched) {
  std::ofstream(Path("text.png")) << "not a png at all";
  RgbaImage full = Gradient(4, 4);
  ASSERT_TRUE(WritePngImage(Path("full.png"), full));
  // A PNG cut short after its header: the size is known, the pixels are not.
  std::filesystem::resize_file(Path("full.png"), 60);
  // The signature and header chunk take 33 bytes, so full.png, cut to 60, still states its 4 by 4
  // size.
  const char* cases[] = {"missing.png", "text.png", "full.png"};
  for (const char* name : cases) {
    // A recognisable 1 by 1 image that any partial write would alter.
    RgbaImage image{1, 1, {1, 2, 3, 4}};
    EXPECT_FALSE(ReadPngImage(Path(name), image)) << name;
    EXPECT_EQ(image.width, 1) << name;
    EXPECT_EQ(image.rgba, (std::vector<uint8_t>{1, 2, 3, 4})) << name;
  }
}

TEST_F(PngImageTest, ImagesBeyondTheSideLimitAreRefused) {
  // One pixel wide keeps the buffer at 8193 * 4 = 32772 bytes while the height is one past the
  // limit. The writer has no such limit, so it can make the file.
  RgbaImage tall{1, kMaxPngSide + 1,
                 std::vector<uint8_t>(static_cast<size_t>(kMaxPngSide + 1) * 4)};
  ASSERT_TRUE(WritePngImage(Path("tall.png"), tall));
  RgbaImage read;
  EXPECT_FALSE(ReadPngImage(Path("tall.png"), read));
}

TEST_F(PngImageTest, WritingFailsForInconsistentImagesAndBadPaths) {
  EXPECT_FALSE(WritePngImage(Path("x.png"), RgbaImage{2, 2, std::vector<uint8_t>(3)}));
  // Zero sides match an empty buffer, so only the check for positive dimensions refuses this one.
  EXPECT_FALSE(WritePngImage(Path("x.png"), RgbaImage{}));
  ASSERT_TRUE(WritePngImage(Path("file"), Gradient(1, 1)));
  // A regular file stands where a folder is needed, so the path can't be opened.
  EXPECT_FALSE(WritePngImage(Path("file") + "/under-a-file.png", Gradient(1, 1)));
}

}  // namespace
