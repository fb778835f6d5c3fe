// The splash window through libX11. The window is a managed top-level window that asks the
// window manager for no decorations (_MOTIF_WM_HINTS), the splash type and the "above" state
// (EWMH); without a window manager it simply sits on top where it is placed. Pixels arrive as
// RGB rows and go to the server with XPutImage in the visual's own pixel format. The splash is
// centred on the primary monitor that RandR reports.
// Threads: main-thread work only; the display connection is served as a main-loop source.
#include "platform/splash_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "platform/x11_display.h"

namespace {

// One channel of a TrueColor visual: where its bits sit in a pixel value.
struct Channel {
  int shift = 0;
  int bits = 8;
};

Channel ChannelOf(unsigned long mask) {
  Channel channel;
  if (mask == 0) return channel;
  channel.shift = std::countr_zero(mask);
  channel.bits = std::min(8, std::popcount(mask));
  return channel;
}

struct SplashX11 {
  Display* display = nullptr;
  int screen = 0;
  Window window = 0;
  GC gc = nullptr;
  Visual* visual = nullptr;
  int depth = 0;
  bool trueColor = false;
  Channel red, green, blue;
  MainLoopSourceId source = 0;
  std::function<void()> onExpose;
  std::vector<char> imageBytes;  // kept between puts: the animation puts the same rows often
};

SplashX11& Splash() {
  static auto* splash = new SplashX11();  // never destroyed: see main_loop.cc
  return *splash;
}

// Whether the splash's connection broke (set by the connection's I/O error handler).
std::atomic<bool> gConnectionLost{false};

void DropWindow(SplashX11& splash) {
  if (splash.source) RemoveMainLoopSource(splash.source);
  if (splash.display) {
    // On a broken connection Xlib sends nothing more, but still frees its side of the GC.
    if (splash.gc) XFreeGC(splash.display, splash.gc);
    if (!gConnectionLost) {
      if (splash.window) {
        XUnmapWindow(splash.display, splash.window);
        XDestroyWindow(splash.display, splash.window);
      }
      XSync(splash.display, False);
    }
    XCloseDisplay(splash.display);
  }
  splash = SplashX11();
}

void ServeConnection(short revents) {
  SplashX11& splash = Splash();
  if (!splash.display) return;
  bool exposed = false;
  while (!gConnectionLost && XPending(splash.display) > 0) {
    XEvent event;
    XNextEvent(splash.display, &event);
    if (event.type == Expose && event.xexpose.count == 0) exposed = true;
  }
  if (gConnectionLost) {
    SystemLog("[Splash] Lost the connection to the display; the splash is no longer shown\n");
    DropWindow(splash);
    return;
  }
  if (exposed && splash.onExpose) splash.onExpose();
}

PollRequest PrepareConnection() {
  SplashX11& splash = Splash();
  if (!splash.display || gConnectionLost) return {};
  XFlush(splash.display);
  // Events Xlib has already read sit in its queue, where poll cannot see them.
  int timeout = QLength(splash.display) > 0 ? 0 : -1;
  return {ConnectionNumber(splash.display), POLLIN, timeout};
}

const char* VisualClassName(int visualClass) {
  switch (visualClass) {
    case StaticGray:
      return "StaticGray";
    case GrayScale:
      return "GrayScale";
    case StaticColor:
      return "StaticColor";
    case PseudoColor:
      return "PseudoColor";
    case TrueColor:
      return "TrueColor";
    case DirectColor:
      return "DirectColor";
    default:
      return "of an unknown class";
  }
}

Atom AtomNamed(Display* display, const char* name) { return XInternAtom(display, name, False); }

void SetAtomProperty(Display* display, Window window, const char* property, const char* value) {
  Atom atom = AtomNamed(display, value);
  XChangeProperty(display, window, AtomNamed(display, property), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&atom), 1);
}

void SetFixedSizeHints(SplashX11& splash, int x, int y, int width, int height) {
  XSizeHints* hints = XAllocSizeHints();
  if (!hints) return;
  hints->flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
  hints->x = x;
  hints->y = y;
  hints->width = hints->min_width = hints->max_width = width;
  hints->height = hints->min_height = hints->max_height = height;
  XSetWMNormalHints(splash.display, splash.window, hints);
  XFree(hints);
}

void DescribeWindow(SplashX11& splash, const std::string& title, int x, int y, int width,
                    int height) {
  Display* display = splash.display;
  Window window = splash.window;
  XStoreName(display, window, title.c_str());
  XChangeProperty(display, window, AtomNamed(display, "_NET_WM_NAME"),
                  AtomNamed(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  char resName[] = "splash";
  char resClass[] = "Brindlex";
  XClassHint classHint{resName, resClass};
  XSetClassHint(display, window, &classHint);

  // flags = decorations given; decorations = none.
  long motifHints[5] = {2, 0, 0, 0, 0};
  Atom motif = AtomNamed(display, "_MOTIF_WM_HINTS");
  XChangeProperty(display, window, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motifHints), 5);
  SetAtomProperty(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_SPLASH");
  // Read by the window manager when the window is mapped.
  SetAtomProperty(display, window, "_NET_WM_STATE", "_NET_WM_STATE_ABOVE");
  SetFixedSizeHints(splash, x, y, width, height);
}

}  // namespace

bool OpenSplashWindow(const std::string& title, int x, int y, int width, int height,
                      std::function<void()> onExpose) {
  SplashX11& splash = Splash();
  if (splash.display) DropWindow(splash);
  gConnectionLost = false;
  Display* display = OpenX11Display(&gConnectionLost);
  if (!display) return false;
  splash.display = display;
  splash.screen = DefaultScreen(display);
  splash.visual = DefaultVisual(display, splash.screen);
  splash.depth = DefaultDepth(display, splash.screen);
  splash.trueColor = splash.visual->c_class == TrueColor || splash.visual->c_class == DirectColor;
  splash.red = ChannelOf(splash.visual->red_mask);
  splash.green = ChannelOf(splash.visual->green_mask);
  splash.blue = ChannelOf(splash.visual->blue_mask);
  if (!splash.trueColor) {
    // Pixels are written as colour values, which other visuals would read as colormap indices.
    SystemLog(
        "[Splash] The screen's visual is %s (%d bits), not TrueColor; the splash window "
        "stays blank\n",
        VisualClassName(splash.visual->c_class), splash.depth);
  }
  width = std::max(1, width);
  height = std::max(1, height);

  XSetWindowAttributes attributes{};
  attributes.background_pixel = WhitePixel(display, splash.screen);
  attributes.border_pixel = 0;
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  splash.window =
      XCreateWindow(display, RootWindow(display, splash.screen), x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
  splash.gc = XCreateGC(display, splash.window, 0, nullptr);
  DescribeWindow(splash, title, x, y, width, height);
  splash.onExpose = std::move(onExpose);
  splash.source = AddMainLoopSource({PrepareConnection, ServeConnection});
  XSync(display, False);
  if (gConnectionLost) {
    DropWindow(splash);
    return false;
  }
  return true;
}

bool SplashWindowOpen() { return Splash().display != nullptr; }

std::optional<ScreenArea> SplashScreenArea() {
  SplashX11& splash = Splash();
  if (!splash.display) return std::nullopt;
  ScreenArea area{0, 0, DisplayWidth(splash.display, splash.screen),
                  DisplayHeight(splash.display, splash.screen)};
  if (gConnectionLost) return area;
  return PrimaryMonitorArea(splash.display, splash.screen);
}

void PlaceSplashWindow(int x, int y, int width, int height) {
  SplashX11& splash = Splash();
  if (!splash.display || gConnectionLost) return;
  width = std::max(1, width);
  height = std::max(1, height);
  SetFixedSizeHints(splash, x, y, width, height);
  XMoveResizeWindow(splash.display, splash.window, x, y, static_cast<unsigned>(width),
                    static_cast<unsigned>(height));
}

void ShowSplashWindow() {
  SplashX11& splash = Splash();
  if (!splash.display || gConnectionLost) return;
  XMapRaised(splash.display, splash.window);
}

void CloseSplashWindow() {
  SplashX11& splash = Splash();
  if (splash.display) DropWindow(splash);
}

void PutSplashPixels(std::span<const uint8_t> rgb, int width, int firstRow, int rowCount) {
  SplashX11& splash = Splash();
  if (!splash.display || gConnectionLost || !splash.trueColor || width <= 0 || rowCount <= 0 ||
      firstRow < 0 || rgb.size() < static_cast<size_t>(firstRow + rowCount) * width * 3) {
    return;
  }
  XImage* image =
      XCreateImage(splash.display, splash.visual, static_cast<unsigned>(splash.depth), ZPixmap, 0,
                   nullptr, static_cast<unsigned>(width), static_cast<unsigned>(rowCount), 32, 0);
  if (!image) return;
  splash.imageBytes.resize(static_cast<size_t>(image->bytes_per_line) * rowCount);
  image->data = splash.imageBytes.data();
  const Channel r = splash.red, g = splash.green, b = splash.blue;
  // The common case (24-bit colour in 32-bit pixels of the host's byte order) is written
  // directly; any other layout goes through XPutPixel.
  const bool direct =
      image->bits_per_pixel == 32 &&
      image->byte_order == (std::endian::native == std::endian::little ? LSBFirst : MSBFirst);
  for (int row = 0; row < rowCount; ++row) {
    const uint8_t* in = rgb.data() + (static_cast<size_t>(firstRow + row) * width) * 3;
    char* out = image->data + static_cast<size_t>(row) * image->bytes_per_line;
    for (int x = 0; x < width; ++x, in += 3) {
      uint32_t pixel = (uint32_t{in[0]} >> (8 - r.bits)) << r.shift |
                       (uint32_t{in[1]} >> (8 - g.bits)) << g.shift |
                       (uint32_t{in[2]} >> (8 - b.bits)) << b.shift;
      if (direct) {
        std::memcpy(out + static_cast<size_t>(x) * 4, &pixel, 4);
      } else {
        XPutPixel(image, x, row, pixel);
      }
    }
  }
  XPutImage(splash.display, splash.window, splash.gc, image, 0, 0, 0, firstRow,
            static_cast<unsigned>(width), static_cast<unsigned>(rowCount));
  image->data = nullptr;  // the bytes are ours
  XDestroyImage(image);
}

void FlushSplashWindow(bool waitUntilHandled) {
  SplashX11& splash = Splash();
  if (!splash.display || gConnectionLost) return;
  if (waitUntilHandled) {
    XSync(splash.display, False);
  } else {
    XFlush(splash.display);
  }
}
