// The native splash: a borderless white window with the application's splash image and an
// optional progress bar along its bottom edge (filled to a percentage, or moving stripes).
//
// Threads: the operations are called from the worker thread (the installation flow or the splash
// test); each hands its work to the main thread and returns once it is done there. The splash
// state (window, image, sizes, margin, progress, tiles, stripe offset, redraw thread) is owned by
// the main thread and touched only by that work. The redraw thread, started for the stripes,
// touches no state: every 0.03 seconds it queues one redraw for the main thread (never more than
// one at a time) until it is cancelled. CleanupSplash must not be called from the main thread.
// Without a display every operation keeps its state and logs its lines; nothing is shown.
#pragma once
#include <cstdint>
#include <string>

// Creates the hidden window (300 x 300), the view and the tiles; starts from the initial state.
void InitSplash();
// Loads the image (a PNG file), records its size and fits the window to it.
void configureSplash(const std::string& imagePath);
// Shows the window centred on the primary monitor, above ordinary windows (again: brings it to the
// front).
void ShowSplash();
// -100: no bar; -1: moving stripes; 0..100: filled to that percentage. Above 100 counts as 100,
// below -100 as 0.
void SetProgress(int value);
// Hides and closes the splash for good (until the next InitSplash).
void CleanupSplash();
// Space around the image on every side; takes effect at the next fit of the window.
void SetSplashBuffer(int margin);

// A copy of the splash state, for tests and the demo. The frame is the window's on the screen
// (top-left corner, y downwards).
struct SplashStatus {
  bool windowExists = false;  // between InitSplash and CleanupSplash
  bool onDisplay = false;     // a real window on a display backs it
  bool shown = false;
  double x = 0, y = 0;
  int width = 0, height = 0;
  int imageWidth = 0, imageHeight = 0;
  bool hasImage = false;
  int margin = 0;
  int progress = -100;
  int stripeOffset = 0;
  int stripePeriod = 0;
  int redrawThreadsStarted = 0;  // since InitSplash
  bool redrawThreadRunning = false;
  uint64_t draws = 0;           // draws of the view since InitSplash
  uint64_t redrawRequests = 0;  // requests made by redraw threads, ever
};
SplashStatus CurrentSplashStatus();
