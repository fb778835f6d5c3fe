// Display connections of the process. Xlib's error handlers are process-wide: they are set
// once, log protocol errors instead of ending the process, and leave broken connections to the
// per-connection exit handler, which flags the connection's owner.
#include "platform/x11_display.h"

#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#include <mutex>

#include "platform/system_log.h"

namespace {

int ReportXError(Display* display, XErrorEvent* event) {
  char text[256] = {};
  XGetErrorText(display, event->error_code, text, sizeof text - 1);
  SystemLog("[X11] Display error: %s (request %d)\n", text, event->request_code);
  return 0;
}

int IgnoreIOError(Display*) { return 0; }

// Returning from the exit handler keeps the process alive; the connection is then dead.
void FlagLostConnection(Display*, void* lost) {
  static_cast<std::atomic<bool>*>(lost)->store(true);
}

}  // namespace

Display* OpenX11Display(std::atomic<bool>* lost) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  static std::once_flag handlersSet;
  std::call_once(handlersSet, [] {
    XSetErrorHandler(ReportXError);
    XSetIOErrorHandler(IgnoreIOError);
  });
  Display* display = XOpenDisplay(name);
  if (display) XSetIOErrorExitHandler(display, FlagLostConnection, lost);
  return display;
}

ScreenArea PrimaryMonitorArea(Display* display, int screen) {
  ScreenArea area{0, 0, DisplayWidth(display, screen), DisplayHeight(display, screen)};
  // Monitors came with RandR 1.5; asking a server without the extension would only log.
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &eventBase, &errorBase) ||
      !XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 5) || major < 1) {
    return area;
  }
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count);
  if (!monitors) return area;
  const XRRMonitorInfo* chosen = nullptr;
  for (int i = 0; i < count; ++i) {
    if (monitors[i].width <= 0 || monitors[i].height <= 0) continue;
    if (!chosen || (monitors[i].primary && !chosen->primary)) chosen = &monitors[i];
  }
  if (chosen) area = {chosen->x, chosen->y, chosen->width, chosen->height};
  XRRFreeMonitors(monitors);
  return area;
}
