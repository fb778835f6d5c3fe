// Test helpers that read text off a real X server's screen: the mapped top-level window of a
// given type, a window's pixels as ink (black) or not, the expectation of a text as the server's
// "fixed" font draws it black on white, and where such texts appear in a window. Include after
// GoogleTest (Xlib's macros clash with its names).
#pragma once
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace x11_text {

using Ink = std::vector<std::vector<bool>>;  // rows from the top

// A window that goes between two requests about it (another process's window closing) makes the
// next request fail; Xlib's own handler would end the test process for that.
inline void SurviveVanishedWindows() {
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// The mapped top-level windows whose _NET_WM_WINDOW_TYPE is `type`.
inline std::vector<Window> WindowsOfType(Display* display, const char* type) {
  SurviveVanishedWindows();
  const Atom property = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom wanted = XInternAtom(display, type, False);
  std::vector<Window> found;
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
    return found;
  }
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, children[i], property, 0, 1, False, XA_ATOM, &actual, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && *reinterpret_cast<Atom*>(data) == wanted) {
      found.push_back(children[i]);
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return found;
}

// The window's pixels, black as ink.
inline Ink InkOf(Display* display, Window window) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(display, window, &a)) return {};
  XImage* image = XGetImage(display, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return {};
  Ink ink(static_cast<size_t>(a.height), std::vector<bool>(static_cast<size_t>(a.width)));
  const unsigned long black = BlackPixel(display, DefaultScreen(display));
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) ink[y][x] = XGetPixel(image, x, y) == black;
  }
  XDestroyImage(image);
  return ink;
}

inline bool HasInk(const Ink& ink) {
  for (const auto& row : ink) {
    for (bool dot : row) {
      if (dot) return true;
    }
  }
  return false;
}

// The first mapped window of the type that has drawn something (waits up to `limit`).
inline std::optional<Window> WaitForDrawnWindow(
    Display* display, const char* type, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    for (Window window : WindowsOfType(display, type)) {
      if (HasInk(InkOf(display, window))) return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// The Latin-1 text as `font` draws it, black on white: what the window must show.
inline Ink Rendered(Display* display, XFontStruct* font, const std::string& latin1) {
  const int width = XTextWidth(font, latin1.data(), static_cast<int>(latin1.size()));
  const int height = font->ascent + font->descent;
  if (width <= 0 || height <= 0) return {};
  const int screen = DefaultScreen(display);
  Pixmap pixmap = XCreatePixmap(display, DefaultRootWindow(display), width, height,
                                DefaultDepth(display, screen));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetFont(display, gc, font->fid);
  XSetForeground(display, gc, WhitePixel(display, screen));
  XFillRectangle(display, pixmap, gc, 0, 0, width, height);
  XSetForeground(display, gc, BlackPixel(display, screen));
  XDrawString(display, pixmap, gc, 0, font->ascent, latin1.data(), static_cast<int>(latin1.size()));
  XImage* image = XGetImage(display, pixmap, 0, 0, width, height, AllPlanes, ZPixmap);
  Ink ink(height, std::vector<bool>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x)
      ink[y][x] = XGetPixel(image, x, y) == BlackPixel(display, screen);
  }
  XDestroyImage(image);
  XFreeGC(display, gc);
  XFreePixmap(display, pixmap);
  return ink;
}

// The top rows at which the texts appear in the window one below the other, in order; -1 for a
// text that is not there (and for every one after it).
inline std::vector<int> RowsOf(Display* display, XFontStruct* font, Window window,
                               const std::vector<std::string>& texts) {
  const Ink ink = InkOf(display, window);
  std::vector<int> rows;
  int fromRow = 0;
  for (const std::string& text : texts) {
    const Ink glyphs = Rendered(display, font, text);
    int found = -1;
    const int height = static_cast<int>(glyphs.size());
    const int width = height > 0 ? static_cast<int>(glyphs[0].size()) : 0;
    for (int y = fromRow;
         fromRow >= 0 && found < 0 && height > 0 && y + height <= static_cast<int>(ink.size());
         ++y) {
      for (int x = 0; found < 0 && x + width <= static_cast<int>(ink[0].size()); ++x) {
        bool same = true;
        for (int gy = 0; same && gy < height; ++gy) {
          for (int gx = 0; same && gx < width; ++gx) same = ink[y + gy][x + gx] == glyphs[gy][gx];
        }
        if (same) found = y;
      }
    }
    rows.push_back(found);
    fromRow = found >= 0 ? found + 1 : -1;
  }
  return rows;
}

// RowsOf once every text is there (a window seen with some ink may still be drawing), or as
// they are after `limit`.
inline std::vector<int> RowsOfWhenDrawn(Display* display, XFontStruct* font, Window window,
                                        const std::vector<std::string>& texts,
                                        std::chrono::milliseconds limit = std::chrono::seconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<int> rows = RowsOf(display, font, window, texts);
    if (rows.empty() || rows.back() >= 0 || std::chrono::steady_clock::now() > deadline) {
      return rows;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
inline void CloseWindow(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

}  // namespace x11_text
