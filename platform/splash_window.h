// The splash window on the desktop's display: one borderless window of the splash type that
// stays above ordinary windows, showing pixels that the caller has drawn. Without a display
// (no DISPLAY, or no server to talk to) OpenSplashWindow fails and every other call does nothing.
//
// Threads: main-thread work only (see platform/main_loop.h); the window serves its display
// connection as a main-loop source. One window per process at a time.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

// A rectangle of the screen in pixels, top-left corner at (x, y), y growing downwards.
struct ScreenArea {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Connects to the display and creates the window, not yet shown, with its top-left corner at
// (x, y) in screen pixels (y growing downwards). The expose callback runs when the window's
// pixels must be put again (after it was shown, uncovered or resized). False without a display.
[[nodiscard]] bool OpenSplashWindow(const std::string& title, int x, int y, int width, int height,
                                    std::function<void()> onExpose);
bool SplashWindowOpen();
// Where the splash belongs: the primary monitor (RandR; the first monitor when none is marked
// primary), or the whole screen when RandR reports no monitor. Nullopt without a window.
std::optional<ScreenArea> SplashScreenArea();
// Moves and resizes the window (sizes below 1 count as 1).
void PlaceSplashWindow(int x, int y, int width, int height);
// Maps the window above the others, or raises it again when it is already shown.
void ShowSplashWindow();
// Takes the window off the screen, destroys it and closes the display connection.
void CloseSplashWindow();

// Puts rows [firstRow, firstRow + rowCount) of an RGB picture (3 bytes a pixel, rows from the top
// down, no padding, `width` pixels a row) at the same rows of the window.
void PutSplashPixels(std::span<const uint8_t> rgb, int width, int firstRow, int rowCount);
// Sends what is pending and waits until the display server has handled it (done=true), or only
// sends it (done=false).
void FlushSplashWindow(bool waitUntilHandled);
