// Test helpers that look at a real X server's screen: the viewable splash window, its geometry,
// a screenshot of the whole screen as RGB rows (read back with XGetImage), its comparison with
// the splash renderer's pixels and a copy of it on disk. Include after GoogleTest: Xlib's macros
// (None, Bool, ...) would clash with its names.
#pragma once
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <bit>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/png_image.h"
#include "tests/ui/x11_text.h"
#include "ui/splash_view.h"

namespace x11_screen {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

inline Atom AtomNamed(Display* display, const char* name) {
  return XInternAtom(display, name, False);
}

// The 32-bit values of a window property (empty when it is missing).
inline std::vector<long> Property(Display* display, Window window, const char* name) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::vector<long> values;
  if (XGetWindowProperty(display, window, AtomNamed(display, name), 0, 64, False, AnyPropertyType,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const long* longs = reinterpret_cast<const long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

// The viewable top-level window of the splash type, if any.
inline std::optional<Window> FindSplashWindow(Display* display) {
  std::vector<Window> splashes = x11_text::WindowsOfType(display, "_NET_WM_WINDOW_TYPE_SPLASH");
  if (splashes.empty()) return std::nullopt;
  return splashes.back();  // the topmost: the query lists windows bottom to top
}

inline Rect Geometry(Display* display, Window window) {
  XWindowAttributes a;
  XGetWindowAttributes(display, window, &a);
  return {a.x, a.y, a.width, a.height};
}

// The whole screen (width x height from the top-left corner) as RGB rows.
inline RgbCanvas Screenshot(Display* display, int width, int height) {
  RgbCanvas shot{width, height, {}};
  XImage* image =
      XGetImage(display, DefaultRootWindow(display), 0, 0, width, height, AllPlanes, ZPixmap);
  if (!image) return shot;
  auto channel = [](unsigned long pixel, unsigned long mask) {
    return static_cast<uint8_t>((pixel & mask) >> std::countr_zero(mask));
  };
  shot.rgb.reserve(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      shot.rgb.insert(shot.rgb.end(),
                      {channel(pixel, image->red_mask), channel(pixel, image->green_mask),
                       channel(pixel, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return shot;
}

// Pixels of `area` (rows [firstRow, firstRow + rows) of it) that differ from `expected`; the
// first one is described in `first`.
inline int Differences(const RgbCanvas& shot, Rect area, const RgbCanvas& expected, int firstRow,
                       int rows, std::string* first = nullptr) {
  int differing = 0;
  for (int row = firstRow; row < firstRow + rows; ++row) {
    for (int x = 0; x < area.width; ++x) {
      const uint8_t* s = shot.rgb.data() + ((size_t(area.y) + row) * shot.width + area.x + x) * 3;
      const uint8_t* e = expected.rgb.data() + (size_t(row) * expected.width + x) * 3;
      if (s[0] != e[0] || s[1] != e[1] || s[2] != e[2]) {
        if (differing++ == 0 && first) {
          *first = "x " + std::to_string(x) + " row " + std::to_string(row);
        }
      }
    }
  }
  return differing;
}

// Writes the screenshot as <build>/ui-test-output/<name> (PNG) for a person to look at.
inline bool SaveScreenshot(const RgbCanvas& shot, const std::string& name, std::string* path) {
  const std::string folder = std::string(TEST_BUILD_DIR) + "/ui-test-output";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  RgbaImage image{shot.width, shot.height, {}};
  for (size_t i = 0; i < shot.rgb.size(); i += 3) {
    image.rgba.insert(image.rgba.end(), {shot.rgb[i], shot.rgb[i + 1], shot.rgb[i + 2], 255});
  }
  *path = folder + "/" + name;
  return WritePngImage(*path, image);
}

}  // namespace x11_screen
