// The splash view's drawing: a pure function from the splash state and the view's size to RGB
// pixels, and the built-in progress-bar tiles. No display is needed, so every pixel is testable.
//
// Geometry follows the splash's own convention (origin at the bottom-left, y upwards, one pixel
// a point); the canvas stores rows from the top down, so a thing drawn at y with height h covers
// canvas rows H - y - h to H - y - 1. No shared state; any thread.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "platform/png_image.h"

// Largest view side drawn; larger sizes (a huge margin) are cut to it.
inline constexpr int kMaxSplashSide = 8192;
inline constexpr int kSplashBarHeight = 18;

struct SplashTiles {
  RgbaImage filled;  // 4 x 18
  RgbaImage empty;   // 4 x 18
  RgbaImage stripe;  // 10 x 18
};

// Builds an opaque image from raw pixel rows: 3 bytes a pixel in blue, green, red order, rows from
// the top down, each row padded to a multiple of 4 bytes. Missing bytes count as black.
RgbaImage ImageFromPixels(std::span<const uint8_t> bgrRows, int width, int height);
// The three tiles of the progress bar, built from their built-in pixel rows.
SplashTiles BuildSplashTiles();
// Bytes a row of a raw tile (width x 3 rounded up to a multiple of 4).
constexpr int RawRowBytes(int width) { return (width * 3 + 3) / 4 * 4; }

// What the drawing reads. Pointers may be null (no image yet; tiles not built yet).
struct SplashDrawState {
  const RgbaImage* image = nullptr;
  int imageWidth = 0;  // the recorded size, which places the image
  int imageHeight = 0;
  int margin = 0;
  int progress = -100;   // -100 no bar, -1 stripes, 0..100 filled
  int stripeOffset = 0;  // already advanced for this draw (see NextStripeOffset)
  int stripePeriod = 10;
  const SplashTiles* tiles = nullptr;
};

struct RgbCanvas {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // rows from the top down, 3 bytes a pixel, no padding
};

// The whole view of the given size (each side cut to 0..kMaxSplashSide).
RgbCanvas RenderSplash(const SplashDrawState& state, int width, int height);
// Draws only canvas rows [firstRow, firstRow + rowCount) again, exactly as RenderSplash would.
void RenderSplashRows(const SplashDrawState& state, RgbCanvas& canvas, int firstRow, int rowCount);
// The stripe offset after one more draw: 1, 2, ..., period, then 0 again.
int NextStripeOffset(int offset, int period);
