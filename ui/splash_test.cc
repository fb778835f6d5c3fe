// The splash state machine without a display: every operation keeps its state and logs its
// lines, and nothing is shown. The main loop runs on a thread of the test.
#include "ui/splash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/png_image.h"
#include "support/test_util.h"
#include "tests/ui/test_servers.h"

namespace {

// Unsets DISPLAY before InitSplash, so the tests run the state machine with nothing to show on.
// GoogleTest builds the members before SetUp and destroys them after TearDown, so the main loop
// thread is there for the first InitSplash and still there for the last CleanupSplash.
class SplashWithoutDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("DISPLAY");
    InitSplash();
  }
  void TearDown() override { CleanupSplash(); }
  // Fills colour and alpha bytes alike with 200, as only the size matters to these tests. The file
  // name is fixed, so a second call in one test replaces the first image.
  std::string WriteImage(int width, int height) {
    std::string path = dir_ / "image.png";
    RgbaImage image{width, height,
                    std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 200)};
    EXPECT_TRUE(WritePngImage(path, image));
    return path;
  }
  static double CentreX(const SplashStatus& s) { return s.x + s.width * 0.5; }
  static double CentreY(const SplashStatus& s) { return s.y + s.height * 0.5; }

  test_servers::MainLoopThread loop_;
  TempDir dir_;
};

// Progress -100 means no bar, so the 300 points of height include no bar rows.
TEST_F(SplashWithoutDisplay, StartsHidden300SquareWithoutBar) {
  SplashStatus s = CurrentSplashStatus();
  EXPECT_TRUE(s.windowExists);
  EXPECT_FALSE(s.onDisplay);
  EXPECT_FALSE(s.shown);
  EXPECT_EQ(s.width, 300);
  EXPECT_EQ(s.height, 300);
  EXPECT_EQ(s.progress, -100);
  EXPECT_EQ(s.stripePeriod, 10);
  EXPECT_EQ(s.margin, 0);
  EXPECT_FALSE(s.hasImage);
}

// The margin counts on both sides: 400 + 2 * 10 = 420 and 250 + 2 * 10 = 270. Keeping the centre
// at 150 puts y at 150 - 135 = 15, and the 18-point bar then moves it to 6.
TEST_F(SplashWithoutDisplay, FitsTheImageWithMarginAndBarAboutTheCentre) {
  SetSplashBuffer(10);
  configureSplash(WriteImage(400, 250));
  SplashStatus fitted = CurrentSplashStatus();
  EXPECT_TRUE(fitted.hasImage);
  EXPECT_EQ(fitted.imageWidth, 400);
  EXPECT_EQ(fitted.imageHeight, 250);
  EXPECT_EQ(fitted.width, 420);
  EXPECT_EQ(fitted.height, 270);
  // The 300 x 300 window at (0, 0) had its centre at (150, 150).
  EXPECT_DOUBLE_EQ(CentreX(fitted), 150);
  EXPECT_DOUBLE_EQ(CentreY(fitted), 150);

  SetProgress(50);
  SplashStatus withBar = CurrentSplashStatus();
  EXPECT_EQ(withBar.width, 420);
  EXPECT_EQ(withBar.height, 288);
  EXPECT_DOUBLE_EQ(withBar.y, fitted.y - 9);  // 18 points more, half of them above
  EXPECT_DOUBLE_EQ(CentreY(withBar), 150);

  SetProgress(-1);
  EXPECT_EQ(CurrentSplashStatus().height, 288);  // bar to bar: no resize
  // Dropping the bar takes its 18 points off again and must also end the redraw thread that the -1
  // above started.
  SetProgress(-100);
  SplashStatus noBar = CurrentSplashStatus();
  EXPECT_EQ(noBar.height, 270);
  EXPECT_DOUBLE_EQ(CentreY(noBar), 150);
  EXPECT_FALSE(noBar.redrawThreadRunning);
}

// An image that fails to load counts as 0 x 0, yet the window is still resized: 0 + 2 * 7 = 14 a
// side.
TEST_F(SplashWithoutDisplay, MissingImageGivesATwiceMarginSquare) {
  SetSplashBuffer(7);
  configureSplash(dir_ / "missing.png");
  SplashStatus s = CurrentSplashStatus();
  EXPECT_FALSE(s.hasImage);
  EXPECT_EQ(s.imageWidth, 0);
  EXPECT_EQ(s.width, 14);
  EXPECT_EQ(s.height, 14);
}

// Values above 100 become 100. Below zero only -1 (stripes) and -100 (no bar) keep their meaning;
// others become 0, so -101 gives an empty bar rather than none.
TEST_F(SplashWithoutDisplay, ProgressIsLimited) {
  struct Case {
    int value, stored;
  } cases[] = {{250, 100}, {101, 100},   {100, 100}, {-1, -1}, {-101, 0},
               {-250, 0},  {-100, -100}, {0, 0},     {37, 37}};
  for (const Case& c : cases) {
    SetProgress(c.value);
    EXPECT_EQ(CurrentSplashStatus().progress, c.stored) << c.value;
  }
}

// The comparison is made after limiting: 130 is stored as 100 and draws once, then 100 equals the
// stored value and draws nothing. A filled bar has no redraw thread that could add draws of its
// own.
TEST_F(SplashWithoutDisplay, UnchangedProgressDoesNoWork) {
  SetProgress(30);
  SplashStatus before = CurrentSplashStatus();
  SetProgress(30);
  SetProgress(130);  // counts as 100: a change
  SetProgress(100);
  SplashStatus after = CurrentSplashStatus();
  EXPECT_EQ(after.draws, before.draws + 1);
  EXPECT_EQ(after.height, before.height);
}

// redrawThreadsStarted adds up over the window's life, so it tells a thread that kept running from
// one that was replaced. The repeated -1 must not start a second one.
TEST_F(SplashWithoutDisplay, OneRedrawThreadPerStripesPhase) {
  SetProgress(-1);
  SetProgress(-1);
  SplashStatus once = CurrentSplashStatus();
  EXPECT_EQ(once.redrawThreadsStarted, 1);
  EXPECT_TRUE(once.redrawThreadRunning);
  SetProgress(50);
  SplashStatus stopped = CurrentSplashStatus();
  EXPECT_FALSE(stopped.redrawThreadRunning);
  EXPECT_EQ(stopped.redrawThreadsStarted, 1);
  SetProgress(-1);
  SplashStatus again = CurrentSplashStatus();
  EXPECT_EQ(again.redrawThreadsStarted, 2);
  EXPECT_TRUE(again.redrawThreadRunning);
}

TEST_F(SplashWithoutDisplay, StripesAdvanceOnEachDrawEvery30Milliseconds) {
  SplashStatus before = CurrentSplashStatus();
  auto start = std::chrono::steady_clock::now();
  SetProgress(-1);
  SplashStatus s;
  // Polls for five more redraw requests. The clock was read before SetProgress, so the five waits
  // of 30 ms lie inside the measured time; only a lower bound is checked, since a busy machine may
  // take longer.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s = CurrentSplashStatus();
  } while (s.redrawRequests < before.redrawRequests + 5);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(5 * 30));
  // Every draw since the stripes began (SetProgress's own one included) moved them one step.
  uint64_t stripeDraws = s.draws - before.draws;
  // Two draws are enough here: the test does not demand one draw for each request.
  EXPECT_GE(stripeDraws, 2u);
  // Offsets run 0 to 10, a cycle of 11: six draws from 0 give 6, eleven give 0 again. Both numbers
  // come from one status snapshot, so they agree while the stripes go on moving.
  EXPECT_EQ(s.stripeOffset, static_cast<int>(stripeDraws % 11));
  SetProgress(0);
  EXPECT_FALSE(CurrentSplashStatus().redrawThreadRunning);  // stopped and joined by then
}

// SetUp has already made a splash before the capture begins, so the test cleans up and starts
// again to get the startup lines into the captured output.
TEST_F(SplashWithoutDisplay, LogsItsLines) {
  std::string image = WriteImage(400, 250);
  CapturedStream out(stdout);
  CapturedStream err(stderr);
  CleanupSplash();
  InitSplash();
  SetSplashBuffer(10);
  configureSplash(image);
  ShowSplash();
  // Waiting for a first redraw request makes sure the redraw thread has got going before cleanup
  // stops it.
  SetProgress(-1);
  while (CurrentSplashStatus().redrawRequests == 0) std::this_thread::yield();
  CleanupSplash();
  std::string printed = out.Finish();
  std::string logged = err.Finish();
  EXPECT_EQ(printed,
            "[Splash] Initing splash...\n"
            "[Splash] Loading images...\n"
            "[Splash] configureSplash with URL " +
                image +
                "\n"
                "[Splash] Resizing to 420 270\n"
                "[Splash] Resizing to 420 288\n");
  // Unlike stdout, stderr is searched for pieces: the lines within a piece must follow one
  // another, but the order of the pieces is not checked.
  for (const char* line : {"Called splash.cleanup\nSynced call to splash.cleanup\nHideSplash\n",
                           "[Splash] No display to show the splash on; it stays hidden\n",
                           "Image Size: 400 : 250\nShowSplash\n", "Redrawer running!\n"}) {
    EXPECT_NE(logged.find(line), std::string::npos) << line << "in:\n" << logged;
  }
}

// The splash was never shown, and the second call finds no window, yet each call logs the same
// three lines. TearDown makes a third call after the capture has ended.
TEST_F(SplashWithoutDisplay, CleanupTwiceOrUnshownEndsQuietly) {
  CapturedStream err(stderr);
  CleanupSplash();
  CleanupSplash();
  std::string logged = err.Finish();
  const std::string once = "Called splash.cleanup\nSynced call to splash.cleanup\nHideSplash\n";
  EXPECT_EQ(logged, once + once);
  SplashStatus s = CurrentSplashStatus();
  EXPECT_FALSE(s.windowExists);
  EXPECT_FALSE(s.redrawThreadRunning);
  // Without a window the operations change nothing visible.
  ShowSplash();
  // Stripes asked for without a window must not draw, and the reported width is 0 rather than the
  // initial 300.
  SetProgress(-1);
  SplashStatus after = CurrentSplashStatus();
  EXPECT_FALSE(after.shown);
  EXPECT_EQ(after.width, 0);
  EXPECT_EQ(after.draws, s.draws);
  SetProgress(-100);
}

}  // namespace
