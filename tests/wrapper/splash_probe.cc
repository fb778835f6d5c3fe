// See splash_probe.h.
#include "tests/wrapper/splash_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>

SplashProbe::~SplashProbe() {
  if (display_) XCloseDisplay(display_);
}

// Look passes display_ to Xlib unchecked, so it may be called only after this has returned true.
bool SplashProbe::Open(const std::string& display) {
  display_ = XOpenDisplay(display.c_str());
  return display_ != nullptr;
}

// Checks the root's direct children and stops at the first viewable splash; with none found, the
// result keeps shown false.
SplashSeen SplashProbe::Look() {
  SplashSeen seen;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
    return seen;
  }
  const Atom typeAtom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
  const Atom splashAtom = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_SPLASH", False);
  for (unsigned i = 0; i < count && !seen.shown; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    // Asks for one 32-bit unit, a single atom. Xlib hands format 32 data back as an array of
    // longs, which is why the cast to Atom fits.
    const bool isSplash = XGetWindowProperty(display_, children[i], typeAtom, 0, 1, False, XA_ATOM,
                                             &type, &format, &items, &after, &data) == Success &&
                          data && items == 1 && *reinterpret_cast<Atom*>(data) == splashAtom;
    if (data) XFree(data);
    if (!isSplash) continue;
    seen.shown = true;
    seen.width = a.width;
    seen.height = a.height;
    // Reads the root at the window's own offset, so the pixel is what the screen shows there: a
    // 400x200 window at (100,50) is sampled at (300,100).
    if (XImage* image = XGetImage(display_, DefaultRootWindow(display_), a.x + a.width / 2,
                                  a.y + a.height / 4, 1, 1, AllPlanes, ZPixmap)) {
      const unsigned long pixel = XGetPixel(image, 0, 0);
      auto channel = [&](unsigned long mask) {
        // Shifts the channel down to bit 0: mask 0xff00 has 8 trailing zeros, so pixel 0x123456
        // gives 0x34.
        return static_cast<uint8_t>((pixel & mask) >> std::countr_zero(mask));
      };
      seen.colour = {channel(image->red_mask), channel(image->green_mask),
                     channel(image->blue_mask)};
      XDestroyImage(image);
    }
  }
  if (children) XFree(children);
  return seen;
}
