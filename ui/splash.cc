// The splash state machine: sizes, progress and the redraw thread, with the drawing of
// ui/splash_view.h put on screen through platform/splash_window.h.
// Threads: every operation runs its body as main-thread work (RunOnMainThread), so the state
// below has one owner. The redraw thread shares only the two atomics of RedrawSignal.
#include "ui/splash.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "platform/main_loop.h"
#include "platform/png_image.h"
#include "platform/splash_window.h"
#include "platform/system_log.h"
#include "ui/bundle_identity.h"
#include "ui/splash_view.h"

namespace {

// The side of the window and of the image area until configureSplash records a real image size.
constexpr int kInitialImageSide = 300;
// Also the upper limit of the stripes' speed: about 33 requests a second, one step per draw.
constexpr auto kRedrawPeriod = std::chrono::milliseconds(30);

// Touched only by work on the main thread, so it needs no lock. InitSplash replaces it as a whole,
// which resets every field.
struct SplashState {
  bool windowExists = false;
  bool shown = false;
  // Kept as doubles because centring gives halves: growing from 300 to 301 moves x by 0.5.
  // Rounding happens only when the window is placed, so it doesn't add up over several resizes.
  double x = 0, y = 0;  // top-left on the screen
  // The wanted size, which may be negative or too large for a window; ViewSide limits it wherever
  // pixels are involved.
  int width = 0, height = 0;
  std::optional<RgbaImage> image;
  int imageWidth = kInitialImageSide, imageHeight = kInitialImageSide;
  int margin = 0;
  int progress = -100;
  std::optional<SplashTiles> tiles;
  int stripePeriod = 0;
  int stripeOffset = 0;
  // Joinable only while the stripes move.
  std::jthread redrawThread;
  int redrawThreadsStarted = 0;
  uint64_t draws = 0;
  RgbCanvas canvas;  // what the window shows; empty without a display
};

SplashState& State() {
  static auto* state = new SplashState();  // never destroyed: see platform/main_loop.cc
  return *state;
}

// Shared with the redraw threads.
struct RedrawSignal {
  std::atomic<bool> queued{false};  // a redraw is waiting on the main thread
  // Only a count for CurrentSplashStatus; nothing is ordered by it, so relaxed access will do.
  std::atomic<uint64_t> requests{0};
};

RedrawSignal& Signal() {
  static auto* signal = new RedrawSignal();
  return *signal;
}

// The splash's own lines go to standard output as they are, not through the log.
__attribute__((format(printf, 1, 2))) void PrintLine(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  // Output to a pipe or file is buffered in blocks, so without this a line could show up much
  // later.
  std::fflush(stdout);
}

// The result points into the state's image and tiles and copies neither, so it must be used before
// either of them changes.
SplashDrawState DrawStateOf(const SplashState& state) {
  SplashDrawState draw;
  draw.image = state.image ? &*state.image : nullptr;
  draw.imageWidth = state.imageWidth;
  draw.imageHeight = state.imageHeight;
  draw.margin = state.margin;
  draw.progress = state.progress;
  draw.stripeOffset = state.stripeOffset;
  draw.stripePeriod = state.stripePeriod;
  draw.tiles = state.tiles ? &*state.tiles : nullptr;
  return draw;
}

// An image side of 300 with a margin of -200 gives 300 - 400 = -100, which is drawn as 0.
int ViewSide(int side) { return std::clamp(side, 0, kMaxSplashSide); }

void PutCanvas(const SplashState& state, int firstRow, int rowCount) {
  PutSplashPixels(state.canvas.rgb, state.canvas.width, firstRow, rowCount);
}

// One draw of the view (the whole of it, or only the bar when nothing else can have changed).
void DrawView(SplashState& state, bool barOnly) {
  if (!state.windowExists) return;
  // Counting and moving the stripes come before the display check, so the state advances the same
  // way without a display.
  ++state.draws;
  if (state.progress == -1 && state.tiles) {
    // Moved before DrawStateOf copies the offset, so that this draw already shows the new
    // position.
    state.stripeOffset = NextStripeOffset(state.stripeOffset, state.stripePeriod);
  }
  if (!SplashWindowOpen()) return;
  const int width = ViewSide(state.width), height = ViewSide(state.height);
  SplashDrawState draw = DrawStateOf(state);
  // Drawing only the bar relies on the rest of the canvas being right. After a resize, or before
  // the first full draw, the sizes differ and the whole view is rendered.
  if (barOnly && state.canvas.width == width && state.canvas.height == height) {
    // A view lower than the bar starts at row 0 instead of a negative row.
    const int firstRow = std::max(0, height - kSplashBarHeight);
    RenderSplashRows(draw, state.canvas, firstRow, height - firstRow);
    PutCanvas(state, firstRow, height - firstRow);
    FlushSplashWindow(false);
  } else {
    state.canvas = RenderSplash(draw, width, height);
    PutCanvas(state, 0, state.canvas.height);
    FlushSplashWindow(true);
  }
}

void RedrawFromThread() {
  RedrawSignal& signal = Signal();
  // Counted before the check below, so requests that were merged into a waiting redraw are
  // included.
  signal.requests.fetch_add(1, std::memory_order_relaxed);
  // If the main thread is busy for 300 ms, about ten requests end up as one redraw instead of a
  // backlog.
  if (signal.queued.exchange(true)) return;  // the one already queued will do
  PostToMainThread([] {
    // Cleared before drawing, so a request made during the draw queues another one and is not
    // lost. This work may also run after its thread has stopped; DrawView then goes by the current
    // state and does nothing once the window is gone.
    Signal().queued.store(false);
    DrawView(State(), true);
  });
}

void RunRedrawer(const std::stop_token& stop) {
  SystemLog("Redrawer running!\n");
  // Guards no data; the condition variable needs a lock to wait with.
  std::mutex mutex;
  std::condition_variable_any wakeUp;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    // Wakes early only when cancelled, so cancelling never waits for a period to end.
    wakeUp.wait_for(lock, stop, kRedrawPeriod, [] { return false; });
    // A cancelled wait ends here without one more request.
    if (stop.stop_requested()) break;
    RedrawFromThread();
  }
}

void StopRedrawThread(SplashState& state) {
  // Callers needn't know whether stripes are moving; without a thread there is nothing to stop.
  if (!state.redrawThread.joinable()) return;
  state.redrawThread.request_stop();
  state.redrawThread.join();  // immediate: the thread waits on its stop token, never on us
  state.redrawThread = std::jthread();
}

void ResizeSplash(SplashState& state, int64_t width, int64_t height) {
  // The callers add in 64 bits, so a huge margin can't overflow: 300 + 2 * 2000000000 = 4000000300
  // becomes 2147483647 here.
  const int w = static_cast<int>(std::clamp<int64_t>(width, INT32_MIN, INT32_MAX));
  const int h = static_cast<int>(std::clamp<int64_t>(height, INT32_MIN, INT32_MAX));
  PrintLine("[Splash] Resizing to %d %d\n", w, h);
  if (!state.windowExists) return;
  // Grow or shrink about the centre.
  state.x -= (static_cast<double>(w) - state.width) * 0.5;
  // Needs the old size, so it comes before the new one is stored. With x = 810, going from 300 to
  // 400 wide gives x = 760, and the centre stays at 960.
  state.y -= (static_cast<double>(h) - state.height) * 0.5;
  state.width = w;
  state.height = h;
  PlaceSplashWindow(static_cast<int>(std::lround(state.x)), static_cast<int>(std::lround(state.y)),
                    ViewSide(w), ViewSide(h));
}

void FitSplash(SplashState& state) {
  // An image 300 wide with a margin of 10 gives a window 320 wide.
  ResizeSplash(state, int64_t{state.imageWidth} + 2 * int64_t{state.margin},
               int64_t{state.imageHeight} + 2 * int64_t{state.margin});
}

void FitSplashWithBar(SplashState& state) {
  ResizeSplash(state, int64_t{state.imageWidth} + 2 * int64_t{state.margin},
               int64_t{state.imageHeight} + 2 * int64_t{state.margin} + kSplashBarHeight);
}

void OnExpose() {
  SplashState& state = State();
  // Repeats the stored pixels without a new draw, so neither the draw count nor the stripes move.
  // The canvas is empty before the first draw and after CleanupSplash.
  if (state.canvas.height > 0) {
    PutCanvas(state, 0, state.canvas.height);
    FlushSplashWindow(false);
  }
}

}  // namespace

void InitSplash() {
  PrintLine("[Splash] Initing splash...\n");
  RunOnMainThread([] {
    SplashState& state = State();
    // A second InitSplash without a cleanup may find the stripes still running.
    StopRedrawThread(state);
    CloseSplashWindow();
    // This also resets the margin and the progress, so SetSplashBuffer and SetProgress have to
    // come after InitSplash.
    state = SplashState();
    state.windowExists = true;
    state.width = state.imageWidth;
    state.height = state.imageHeight;
    if (!OpenSplashWindow(MainBundleName(), 0, 0, state.width, state.height, OnExpose)) {
      SystemLog("[Splash] No display to show the splash on; it stays hidden\n");
    }
    PrintLine("[Splash] Loading images...\n");
    state.tiles = BuildSplashTiles();
    // Moving the stripes by the width of one tile brings back the same picture.
    state.stripePeriod = state.tiles->stripe.width;
  });
}

void configureSplash(const std::string& imagePath) {
  PrintLine("[Splash] configureSplash with URL %s\n", imagePath.c_str());
  int width = 0, height = 0;
  RunOnMainThread([&] {
    SplashState& state = State();
    RgbaImage image;
    if (ReadPngImage(imagePath, image)) {
      state.image = std::move(image);
      state.imageWidth = state.image->width;
      state.imageHeight = state.image->height;
    } else {
      state.image.reset();  // counts as 0 x 0
      // The window then shrinks to twice the margin on each side.
      state.imageWidth = state.imageHeight = 0;
    }
    FitSplash(state);
    DrawView(state, false);
    // Writing to the caller's locals works because RunOnMainThread returns only when this work is
    // done.
    width = state.imageWidth;
    height = state.imageHeight;
  });
  SystemLog("Image Size: %.0f : %.0f", static_cast<double>(width), static_cast<double>(height));
}

void ShowSplash() {
  SystemLog("ShowSplash");
  RunOnMainThread([] {
    SplashState& state = State();
    if (!state.windowExists) return;
    if (std::optional<ScreenArea> screen = SplashScreenArea()) {
      // On a screen starting at 0 and 1920 wide, a window of 300 gets x = (1920 - 300) * 0.5 =
      // 810.
      state.x = screen->x + (screen->width - static_cast<double>(state.width)) * 0.5;
      state.y = screen->y + (screen->height - static_cast<double>(state.height)) * 0.5;
      PlaceSplashWindow(static_cast<int>(std::lround(state.x)),
                        static_cast<int>(std::lround(state.y)), ViewSide(state.width),
                        ViewSide(state.height));
    }
    ShowSplashWindow();
    state.shown = true;
    // Without a window manager the window is viewable once the server has mapped it, so the
    // pixels can go now; with one, the expose that follows puts them again.
    FlushSplashWindow(true);
    // A canvas that still fits is sent again without counting as a draw; otherwise the view is
    // rendered at its present size.
    if (state.canvas.height > 0 && state.canvas.width == ViewSide(state.width) &&
        state.canvas.height == ViewSide(state.height)) {
      PutCanvas(state, 0, state.canvas.height);
      FlushSplashWindow(true);
    } else {
      DrawView(state, false);
    }
  });
}

void SetProgress(int value) {
  if (value > 100) value = 100;
  // So -500 counts as 0, while -100 itself still means no bar.
  if (value < -100) value = 0;
  RunOnMainThread([value] {
    SplashState& state = State();
    // Repeating -1 therefore neither restarts the thread nor disturbs the moving stripes.
    if (value == state.progress) return;
    // The window changes size only when the bar appears or goes. Going from a percentage to the
    // stripes, or back, keeps it.
    if (state.progress == -100) {
      FitSplashWithBar(state);
    } else if (value == -100) {
      FitSplash(state);
    }
    StopRedrawThread(state);
    if (value == -1) {
      // The new thread's first redraw has to wait for the main thread, which is busy here, so it
      // finds the progress already set below.
      state.redrawThread = std::jthread(RunRedrawer);
      ++state.redrawThreadsStarted;
    }
    state.progress = value;
    DrawView(state, false);
  });
}

void CleanupSplash() {
  SystemLog("Called splash.cleanup");
  RunOnMainThread([] {
    SystemLog("Synced call to splash.cleanup");
    SystemLog("HideSplash");
    SplashState& state = State();
    CloseSplashWindow();
    StopRedrawThread(state);
    // Makes a redraw that is still queued do nothing. Image, margin and progress stay readable
    // until the next InitSplash.
    state.windowExists = false;
    state.shown = false;
    state.x = state.y = 0;
    state.width = state.height = 0;
    state.canvas = RgbCanvas();
  });
}

void SetSplashBuffer(int margin) {
  // Only stored; FitSplash and FitSplashWithBar read it when they next run.
  RunOnMainThread([margin] { State().margin = margin; });
}

SplashStatus CurrentSplashStatus() {
  SplashStatus status;
  // One piece of main-thread work copies all these fields, so they belong to the same moment.
  RunOnMainThread([&] {
    const SplashState& state = State();
    status.windowExists = state.windowExists;
    status.onDisplay = SplashWindowOpen();
    status.shown = state.shown;
    status.x = state.x;
    status.y = state.y;
    status.width = state.width;
    status.height = state.height;
    status.imageWidth = state.imageWidth;
    status.imageHeight = state.imageHeight;
    status.hasImage = state.image.has_value();
    status.margin = state.margin;
    status.progress = state.progress;
    status.stripeOffset = state.stripeOffset;
    status.stripePeriod = state.stripePeriod;
    status.redrawThreadsStarted = state.redrawThreadsStarted;
    status.redrawThreadRunning = state.redrawThread.joinable();
    status.draws = state.draws;
  });
  // Read after that copy, so it may already include requests newer than the copied draw count.
  status.redrawRequests = Signal().requests.load(std::memory_order_relaxed);
  return status;
}
