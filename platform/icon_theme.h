// Application icons for the freedesktop icon theme: the sizes of the "hicolor" theme an
// installation fills, and the square, resampled images it fills them with, made from the one or
// few images a packager gives. Pure pixels; no shared state, any thread.
#pragma once
#include <span>
#include <vector>

#include "platform/png_image.h"

// The fixed-size folders of the hicolor theme ("<n>x<n>/apps") an application's icon goes into.
inline constexpr int kThemeIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256, 512};

// The theme sizes to make when the largest image given is `largestSide` pixels: every size up
// to it, and always 16 to 48, the sizes menus and panels ask for (made larger when need be).
std::vector<int> ThemeIconSizesFor(int largestSide);

// The image to make `size` from: the smallest whose larger side is at least `size`, else the
// largest; nullptr when there is none.
const RgbaImage* IconSourceFor(std::span<const RgbaImage> images, int size);

// The image centred on a transparent square of its larger side and resampled to size x size:
// each output pixel averages the source area it covers when shrinking, and interpolates between
// the nearest source pixels when growing, with colours weighted by their opacity so that
// transparent pixels give no dark fringe.
RgbaImage SquareIcon(const RgbaImage& source, int size);
