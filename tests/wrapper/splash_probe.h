// Looking at a private X server for the wrapper's splash: the viewable window of the splash type
// and a pixel of it. Kept apart so that no test source sees the X11 headers' macros.
#pragma once
#include <string>

#include "tests/wrapper/fixture_names.h"

struct SplashSeen {
  bool shown = false;
  int width = 0, height = 0;
  Rgb colour{0, 0, 0};  // a quarter down the window's middle
};

class SplashProbe {
 public:
  SplashProbe() = default;
  SplashProbe(const SplashProbe&) = delete;
  SplashProbe& operator=(const SplashProbe&) = delete;
  ~SplashProbe();
  bool Open(const std::string& display);
  SplashSeen Look();

 private:
  // NOLINTNEXTLINE(bugprone-reserved-identifier): Xlib's own name of Display
  struct _XDisplay* display_ = nullptr;
};
