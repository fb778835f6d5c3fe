// Icon resampling: separable, in premultiplied alpha, one pass per direction. Each output pixel
// has a short list of source pixels and weights: the overlap of its area with theirs when the
// image shrinks (a box filter that keeps flat areas flat and sharp edges on pixel boundaries), a
// linear interpolation between the two nearest pixel centres when it grows.
#include "platform/icon_theme.h"

#include <algorithm>
#include <cmath>

namespace {

// One source pixel's share in an output pixel. The weights of one output pixel add up to 1, up to
// rounding, which keeps flat areas at their value.
struct Tap {
  int index = 0;
  double weight = 0;
};

// Both sizes must be positive. From 3 to 2 pixels the scale is 1.5: output 0 covers 0 to 1.5 and
// takes 2/3 of pixel 0 and 1/3 of pixel 1; output 1 takes 1/3 of pixel 1 and 2/3 of pixel 2.
std::vector<std::vector<Tap>> Taps(int from, int to) {
  std::vector<std::vector<Tap>> taps(static_cast<size_t>(to));
  const double scale = static_cast<double>(from) / to;
  for (int out = 0; out < to; ++out) {
    std::vector<Tap>& list = taps[static_cast<size_t>(out)];
    // Equal sizes come here as well and give one tap of weight 1, a plain copy.
    if (scale >= 1) {
      const double begin = out * scale;
      const double end = begin + scale;
      for (int in = static_cast<int>(begin); in < from && in < end; ++in) {
        const double overlap = std::min<double>(end, in + 1) - std::max<double>(begin, in);
        // Rounding can leave a sliver of a neighbouring pixel; dropping it keeps sharp edges
        // exact.
        if (overlap > 1e-9) list.push_back({in, overlap / scale});
      }
    } else {
      // Pixel centres lie at half positions. From 2 to 48, output 0 maps to about -0.48 and is
      // clamped to pixel 0, while output 24 maps to about 0.52 and mixes both pixels.
      const double centre = std::clamp((out + 0.5) * scale - 0.5, 0.0, from - 1.0);
      const int left = static_cast<int>(centre);
      const double right = centre - left;
      list.push_back({left, 1 - right});
      if (right > 0 && left + 1 < from) list.push_back({left + 1, right});
    }
  }
  return taps;
}

// Premultiplied RGBA in doubles, `width` pixels a row.
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<double> values;
  double* at(int x, int y) { return &values[(static_cast<size_t>(y) * width + x) * 4]; }
};

// Changes the width only. The taps depend on the column alone, so one set serves all rows; the new
// plane starts at zero, which the += below relies on.
Plane Horizontal(Plane& source, int width) {
  Plane out{width, source.height,
            std::vector<double>(static_cast<size_t>(width) * source.height * 4)};
  const auto taps = Taps(source.width, width);
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < width; ++x) {
      double* o = out.at(x, y);
      for (const Tap& tap : taps[static_cast<size_t>(x)]) {
        const double* s = source.at(tap.index, y);
        for (int c = 0; c < 4; ++c) o[c] += s[c] * tap.weight;
      }
    }
  }
  return out;
}

Plane Vertical(Plane& source, int height) {
  Plane out{source.width, height,
            std::vector<double>(static_cast<size_t>(source.width) * height * 4)};
  const auto taps = Taps(source.height, height);
  for (int y = 0; y < height; ++y) {
    // Taps are the outer loop here, so whole source rows are added one after another in memory
    // order.
    for (const Tap& tap : taps[static_cast<size_t>(y)]) {
      for (int x = 0; x < source.width; ++x) {
        double* o = out.at(x, y);
        const double* s = source.at(x, tap.index);
        for (int c = 0; c < 4; ++c) o[c] += s[c] * tap.weight;
      }
    }
  }
  return out;
}

// Halves round away from zero (127.5 gives 128), and the clamp keeps the cast from wrapping.
uint8_t Byte(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

}  // namespace

std::vector<int> ThemeIconSizesFor(int largestSide) {
  std::vector<int> sizes;
  for (int size : kThemeIconSizes) {
    // A largest side of 20 still gives 16 to 48, and 200 stops at 128.
    if (size <= std::max(largestSide, 48)) sizes.push_back(size);
  }
  return sizes;
}

// The result points into the caller's images, so it lasts only as long as they do. Of images with
// equal sides the first wins, as both comparisons are strict.
const RgbaImage* IconSourceFor(std::span<const RgbaImage> images, int size) {
  const RgbaImage* smallestLarger = nullptr;
  const RgbaImage* largest = nullptr;
  for (const RgbaImage& image : images) {
    const int side = std::max(image.width, image.height);
    if (!largest || side > std::max(largest->width, largest->height)) largest = &image;
    if (side >= size &&
        (!smallestLarger || side < std::max(smallestLarger->width, smallestLarger->height))) {
      smallestLarger = &image;
    }
  }
  return smallestLarger ? smallestLarger : largest;
}

RgbaImage SquareIcon(const RgbaImage& source, int size) {
  const int side = std::max(source.width, source.height);
  // The byte count must match the dimensions, since the loops below index the pixels by them;
  // otherwise the result is an empty image.
  if (side <= 0 || size <= 0 ||
      source.rgba.size() != static_cast<size_t>(source.width) * source.height * 4) {
    return {};
  }
  // The source centred on a transparent square, premultiplied.
  Plane square{side, side, std::vector<double>(static_cast<size_t>(side) * side * 4)};
  const int left = (side - source.width) / 2;
  const int top = (side - source.height) / 2;
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const uint8_t* s = &source.rgba[(static_cast<size_t>(y) * source.width + x) * 4];
      double* o = square.at(left + x, top + y);
      const double alpha = s[3] / 255.0;
      // Only colours are scaled by opacity; alpha itself stays in 0 to 255.
      for (int c = 0; c < 3; ++c) o[c] = s[c] * alpha;
      o[3] = s[3];
    }
  }
  Plane wide = Horizontal(square, size);
  Plane scaled = Vertical(wide, size);
  RgbaImage out{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double* s = scaled.at(x, y);
      uint8_t* o = &out.rgba[(static_cast<size_t>(y) * size + x) * 4];
      const double alpha = s[3] / 255.0;
      // Undoes the premultiplying. Opaque white mixed evenly with clear gives 127.5 at alpha 0.5,
      // so 255 again. At zero alpha there is no colour to recover, and the test avoids a division
      // by zero.
      for (int c = 0; c < 3; ++c) o[c] = alpha > 0 ? Byte(s[c] / alpha) : 0;
      o[3] = Byte(s[3]);
    }
  }
  return out;
}
