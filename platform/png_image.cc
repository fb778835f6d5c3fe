// PNG reading and writing through libpng's simplified interface, which converts every colour
// type, bit depth, palette and transparency chunk to the one format asked for.
#include "platform/png_image.h"

#include <png.h>

#include <cstring>

bool ReadPngImage(const std::string& path, RgbaImage& image) {
  png_image png;
  // libpng expects the struct zeroed, its opaque pointer null, and the version set before the
  // first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  // Checked before the buffer is allocated, which caps it at 8192 * 8192 * 4 bytes, or 256 MiB.
  if (png.width == 0 || png.height == 0 || png.width > static_cast<unsigned>(kMaxPngSide) ||
      png.height > static_cast<unsigned>(kMaxPngSide)) {
    png_image_free(&png);
    return false;
  }
  // Set after the begin call, which fills in the file's own format; PNG_IMAGE_SIZE below depends
  // on it.
  png.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  // Reached only once decoding succeeded into the local buffer, so a failure never leaves a
  // half-filled image.
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.rgba = std::move(pixels);
  return true;
}

bool WritePngImage(const std::string& path, const RgbaImage& image) {
  // A 2 by 2 image must hold exactly 16 bytes, because libpng reads the buffer by the dimensions
  // alone.
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return false;
  }
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  bool written = png_image_write_to_file(&png, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
  png_image_free(&png);
  return written;
}
