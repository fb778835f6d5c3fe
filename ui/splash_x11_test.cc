// The splash on a real X server (a private Xvfb): the window's pixels on the screen are the
// renderer's, the window is a centred, borderless splash above the others, the stripes move, and
// cleanup takes the window away. Screenshots are read back from the server with XGetImage.
// GoogleTest first: Xlib's macros (None, Bool, ...) would clash with its names.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "platform/png_image.h"
#include "platform/process.h"
#include "support/test_util.h"
#include "tests/ui/test_servers.h"
#include "tests/ui/x11_screen.h"
#include "ui/splash.h"
#include "ui/splash_view.h"

namespace {

constexpr int kScreenWidth = 1024, kScreenHeight = 768;

using x11_screen::Rect;

class SplashOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xserver_.Start(kScreenWidth, kScreenHeight, depth_, serverOptions_))
        << "Xvfb did not start";
    setenv("DISPLAY", xserver_.display.c_str(), 1);
    display_ = XOpenDisplay(xserver_.display.c_str());
    ASSERT_NE(display_, nullptr);
    loop_ = std::make_unique<test_servers::MainLoopThread>();
  }
  void TearDown() override {
    CleanupSplash();
    loop_.reset();
    if (display_) XCloseDisplay(display_);
    unsetenv("DISPLAY");
  }

  // A test image with a gradient, a transparent corner and translucent pixels.
  std::string WriteTestImage(int width, int height) {
    RgbaImage image{width, height, {}};
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        uint8_t alpha = (x < 10 && y < 10) ? 0 : (x + y) % 7 == 0 ? 128 : 255;
        image.rgba.insert(image.rgba.end(),
                          {uint8_t(x * 2), uint8_t(y * 3), uint8_t(255 - x), alpha});
      }
    }
    std::string path = dir_ / "nativesplash.png";
    EXPECT_TRUE(WritePngImage(path, image));
    return path;
  }

  Atom AtomNamed(const char* name) { return x11_screen::AtomNamed(display_, name); }
  std::vector<long> Property(Window window, const char* name) {
    return x11_screen::Property(display_, window, name);
  }
  std::optional<Window> FindSplashWindow() { return x11_screen::FindSplashWindow(display_); }
  Rect Geometry(Window window) { return x11_screen::Geometry(display_, window); }
  RgbCanvas Screenshot() { return x11_screen::Screenshot(display_, kScreenWidth, kScreenHeight); }
  static int Differences(const RgbCanvas& shot, Rect area, const RgbCanvas& expected, int firstRow,
                         int rows, std::string* first = nullptr) {
    return x11_screen::Differences(shot, area, expected, firstRow, rows, first);
  }

  static std::string SaveScreenshot(const RgbCanvas& shot, const std::string& name) {
    std::string path;
    EXPECT_TRUE(x11_screen::SaveScreenshot(shot, name, &path));
    return path;
  }

  int depth_ = 24;
  std::vector<std::string> serverOptions_;
  test_servers::PrivateXServer xserver_;
  Display* display_ = nullptr;
  std::unique_ptr<test_servers::MainLoopThread> loop_;
  TempDir dir_;
};

template <class Condition>
bool Await(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(SplashOnXvfb, ScreenShowsTheRenderersPixelsInACentredSplashWindow) {
  const int margin = 6, imageWidth = 120, imageHeight = 80;
  std::string imagePath = WriteTestImage(imageWidth, imageHeight);
  InitSplash();
  SetSplashBuffer(margin);
  configureSplash(imagePath);
  ShowSplash();
  SetProgress(40);

  std::optional<Window> window = FindSplashWindow();
  ASSERT_TRUE(window.has_value());
  Rect area = Geometry(*window);
  const int width = imageWidth + 2 * margin, height = imageHeight + 2 * margin + kSplashBarHeight;
  EXPECT_EQ(area.width, width);
  EXPECT_EQ(area.height, height);
  // Centred when shown, then grown by the bar about its centre.
  EXPECT_NEAR(area.x + width / 2.0, kScreenWidth / 2.0, 0.5);
  EXPECT_NEAR(area.y + height / 2.0, kScreenHeight / 2.0, 0.5);
  SplashStatus status = CurrentSplashStatus();
  EXPECT_TRUE(status.onDisplay);
  EXPECT_EQ(std::lround(status.x), area.x);
  EXPECT_EQ(std::lround(status.y), area.y);

  // Borderless, of the splash type, above the others.
  std::vector<long> motif = Property(*window, "_MOTIF_WM_HINTS");
  ASSERT_EQ(motif.size(), 5u);
  EXPECT_TRUE(motif[0] & 2);
  EXPECT_EQ(motif[2], 0);
  std::vector<long> state = Property(*window, "_NET_WM_STATE");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(static_cast<Atom>(state[0]), AtomNamed("_NET_WM_STATE_ABOVE"));

  RgbaImage image;
  ASSERT_TRUE(ReadPngImage(imagePath, image));
  SplashTiles tiles = BuildSplashTiles();
  SplashDrawState draw;
  draw.image = &image;
  draw.imageWidth = imageWidth;
  draw.imageHeight = imageHeight;
  draw.margin = margin;
  draw.progress = 40;
  draw.tiles = &tiles;
  RgbCanvas expected = RenderSplash(draw, width, height);

  RgbCanvas shot;
  std::string firstDifference;
  bool same = Await([&] {
    shot = Screenshot();
    return Differences(shot, area, expected, 0, height, &firstDifference) == 0;
  });
  std::string path = SaveScreenshot(shot, "splash-screenshot.png");
  std::printf("Screenshot of the splash: %s\n", path.c_str());
  EXPECT_TRUE(same) << "first differing pixel at " << firstDifference << "; screenshot " << path;
}

TEST_F(SplashOnXvfb, StripesMoveOnTheScreen) {
  std::string imagePath = WriteTestImage(60, 30);
  InitSplash();
  configureSplash(imagePath);
  ShowSplash();
  SetProgress(-1);
  std::optional<Window> window = FindSplashWindow();
  ASSERT_TRUE(window.has_value());
  Rect area = Geometry(*window);

  RgbaImage image;
  ASSERT_TRUE(ReadPngImage(imagePath, image));
  SplashTiles tiles = BuildSplashTiles();
  SplashDrawState draw{&image, 60, 30, 0, -1, 0, 10, &tiles};
  std::vector<RgbCanvas> offsets;
  for (int offset = 0; offset <= 10; ++offset) {
    draw.stripeOffset = offset;
    offsets.push_back(RenderSplash(draw, area.width, area.height));
  }
  // Every screenshot of the bar shows one of the eleven stripe positions; they change over time.
  std::set<int> seen;
  int unknown = 0;
  bool moved = Await([&] {
    RgbCanvas shot = Screenshot();
    int found = -1;
    for (int offset = 0; offset <= 10; ++offset) {
      if (Differences(shot, area, offsets[offset], area.height - kSplashBarHeight,
                      kSplashBarHeight) == 0) {
        found = offset;
      }
    }
    if (found < 0)
      ++unknown;
    else
      seen.insert(found);
    return seen.size() >= 3;
  });
  EXPECT_TRUE(moved) << seen.size() << " stripe positions seen";
  EXPECT_LE(unknown, 2);  // a capture may catch a put half done, but not often
}

// A plain window of the test's own over `area`, mapped on top of the others.
Window Cover(Display* display, Rect area) {
  XSetWindowAttributes attributes{};
  attributes.background_pixel = BlackPixel(display, DefaultScreen(display));
  attributes.override_redirect = True;
  Window cover = XCreateWindow(display, DefaultRootWindow(display), area.x, area.y,
                               static_cast<unsigned>(area.width),
                               static_cast<unsigned>(area.height), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  XMapRaised(display, cover);
  XSync(display, False);
  return cover;
}

TEST_F(SplashOnXvfb, UncoveredSplashIsPutAgain) {
  std::string imagePath = WriteTestImage(70, 40);
  InitSplash();
  configureSplash(imagePath);
  ShowSplash();
  SetProgress(60);  // no stripes: nothing but the expose puts the pixels again
  std::optional<Window> window = FindSplashWindow();
  ASSERT_TRUE(window.has_value());
  Rect area = Geometry(*window);
  RgbaImage image;
  ASSERT_TRUE(ReadPngImage(imagePath, image));
  SplashTiles tiles = BuildSplashTiles();
  SplashDrawState draw{&image, 70, 40, 0, 60, 0, 10, &tiles};
  RgbCanvas expected = RenderSplash(draw, area.width, area.height);
  auto shown = [&] { return Differences(Screenshot(), area, expected, 0, area.height) == 0; };
  ASSERT_TRUE(Await(shown));

  Window cover = Cover(display_, area);
  XDestroyWindow(display_, cover);  // the server fills the uncovered splash with white
  XSync(display_, False);
  EXPECT_TRUE(Await(shown)) << "the uncovered splash was not put again";
}

TEST_F(SplashOnXvfb, ShowingAgainRaisesTheSplashAboveAWindowOverIt) {
  InitSplash();
  configureSplash(WriteTestImage(50, 40));
  ShowSplash();
  std::optional<Window> window = FindSplashWindow();
  ASSERT_TRUE(window.has_value());
  Window cover = Cover(display_, Geometry(*window));
  // Bottom to top; the last viewable window is the one on top.
  auto topmost = [&] {
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    Window top = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable) {
        top = children[i];
      }
    }
    if (children) XFree(children);
    return top;
  };
  ASSERT_EQ(topmost(), cover);
  ShowSplash();
  EXPECT_EQ(topmost(), *window);
  XDestroyWindow(display_, cover);
}

TEST_F(SplashOnXvfb, AbsurdMarginKeepsTheSplashWorking) {
  // The margin comes from the bundle's properties; a window size far below zero must neither
  // overflow the centring nor stop the splash.
  InitSplash();
  SetSplashBuffer(INT32_MIN);
  configureSplash(WriteTestImage(50, 40));
  ShowSplash();
  SetProgress(-1);
  SetProgress(30);
  ShowSplash();
  SplashStatus status = CurrentSplashStatus();
  EXPECT_TRUE(status.onDisplay);
  EXPECT_EQ(status.progress, 30);
  EXPECT_EQ(status.width, INT32_MIN);
}

TEST_F(SplashOnXvfb, CleanupTakesTheWindowAway) {
  InitSplash();
  configureSplash(WriteTestImage(50, 40));
  ShowSplash();
  ASSERT_TRUE(FindSplashWindow().has_value());
  EXPECT_TRUE(CurrentSplashStatus().onDisplay);
  CleanupSplash();
  EXPECT_FALSE(FindSplashWindow().has_value());
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  ASSERT_TRUE(XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count));
  if (children) XFree(children);
  EXPECT_EQ(count, 0u);  // destroyed, not only unmapped
  EXPECT_FALSE(CurrentSplashStatus().onDisplay);
  CleanupSplash();  // a second time: nothing left to do
}

TEST_F(SplashOnXvfb, ServerGoingAwayLeavesTheSplashWorkingWithoutADisplay) {
#if defined(__SANITIZE_THREAD__)
  // libX11's I/O error path releases its display lock a second time once the exit handler
  // returns, which ThreadSanitizer reports inside XPending; the path itself is ours to test here.
  GTEST_SKIP() << "libX11's I/O error path under ThreadSanitizer";
#endif
  InitSplash();
  configureSplash(WriteTestImage(50, 40));
  ShowSplash();
  SetProgress(-1);
  ASSERT_TRUE(CurrentSplashStatus().onDisplay);
  XCloseDisplay(display_);  // the test's own connection would end the process when it breaks
  display_ = nullptr;
  CapturedStream err(stderr);
  xserver_.Stop();
  EXPECT_TRUE(Await([] { return !CurrentSplashStatus().onDisplay; }));
  SetProgress(70);
  SetProgress(-1);
  ShowSplash();
  SplashStatus status = CurrentSplashStatus();
  CleanupSplash();
  std::string logged = err.Finish();
  EXPECT_FALSE(status.onDisplay);
  EXPECT_TRUE(status.windowExists);
  EXPECT_EQ(status.progress, -1);
  EXPECT_NE(
      logged.find("[Splash] Lost the connection to the display; the splash is no longer shown\n"),
      std::string::npos)
      << logged;
}

// Monitors as RandR reports them, set up with xrandr on the running server.
class SplashOnMonitors : public SplashOnXvfb {
 protected:
  // The centre of the splash window once shown.
  std::pair<double, double> ShownCentre() {
    InitSplash();
    configureSplash(WriteTestImage(100, 60));
    ShowSplash();
    std::optional<Window> window = FindSplashWindow();
    EXPECT_TRUE(window.has_value());
    if (!window) return {};
    Rect area = Geometry(*window);
    EXPECT_EQ(area.width, 100);
    return {area.x + area.width / 2.0, area.y + area.height / 2.0};
  }
  int Xrandr(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    return RunAndWait(arguments, true);
  }
};

TEST_F(SplashOnMonitors, SplashIsCentredOnThePrimaryMonitor) {
  // Two monitors side by side; the right one, smaller and lower, is the primary.
  ASSERT_EQ(Xrandr({"--setmonitor", "left", "512/135x768/203+0+0", "screen"}), 0);
  ASSERT_EQ(Xrandr({"--setmonitor", "*right", "512/135x600/159+512+100", "none"}), 0);
  auto [x, y] = ShownCentre();
  EXPECT_NEAR(x, 512 + 256, 0.5);
  EXPECT_NEAR(y, 100 + 300, 0.5);
}

TEST_F(SplashOnMonitors, WithoutAPrimaryTheFirstMonitorIsUsed) {
  ASSERT_EQ(Xrandr({"--setmonitor", "top-left", "400/105x300/80+0+0", "screen"}), 0);
  ASSERT_EQ(Xrandr({"--setmonitor", "rest", "624/165x768/203+400+0", "none"}), 0);
  auto [x, y] = ShownCentre();
  // The server lists the monitors in the order they were set up.
  EXPECT_NEAR(x, 200, 0.5);
  EXPECT_NEAR(y, 150, 0.5);
}

class SplashWithoutRandR : public SplashOnMonitors {
 protected:
  SplashWithoutRandR() { serverOptions_ = {"-extension", "RANDR"}; }
};

TEST_F(SplashWithoutRandR, SplashIsCentredOnTheWholeScreen) {
  CapturedStream err(stderr);  // Xlib would say here if the extension were asked for regardless
  auto [x, y] = ShownCentre();
  EXPECT_NEAR(x, kScreenWidth / 2.0, 0.5);
  EXPECT_NEAR(y, kScreenHeight / 2.0, 0.5);
  EXPECT_EQ(err.Finish().find("RANDR"), std::string::npos);
}

// An 8-bit screen whose default visual is PseudoColor: colour values cannot be put as they are.
class SplashOnPseudoColor : public SplashOnXvfb {
 protected:
  SplashOnPseudoColor() { depth_ = 8; }
};

TEST_F(SplashOnPseudoColor, BlankWindowIsExplainedOnce) {
  CapturedStream err(stderr);
  InitSplash();
  configureSplash(WriteTestImage(50, 40));
  ShowSplash();
  SetProgress(-1);
  EXPECT_TRUE(Await([] { return CurrentSplashStatus().draws > 10; }));
  SetProgress(50);
  ShowSplash();
  SplashStatus status = CurrentSplashStatus();
  std::string logged = err.Finish();
  EXPECT_TRUE(status.onDisplay);
  const std::string line =
      "[Splash] The screen's visual is PseudoColor (8 bits), not TrueColor; the splash window "
      "stays blank\n";
  size_t at = logged.find(line);
  EXPECT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(line, at + 1), std::string::npos) << "logged more than once";
}

TEST(SplashWithoutXServer, DisplayWithoutAServerShowsNothingAndGoesOn) {
  test_servers::MainLoopThread loop;
  setenv("DISPLAY", ":64999", 1);  // no server behind it
  CapturedStream err(stderr);
  InitSplash();
  ShowSplash();
  SetProgress(10);
  SplashStatus status = CurrentSplashStatus();
  CleanupSplash();
  unsetenv("DISPLAY");
  EXPECT_NE(err.Finish().find("[Splash] No display to show the splash on; it stays hidden\n"),
            std::string::npos);
  EXPECT_TRUE(status.windowExists);
  EXPECT_FALSE(status.onDisplay);
  EXPECT_EQ(status.progress, 10);
}

}  // namespace
