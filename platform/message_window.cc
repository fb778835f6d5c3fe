// The message window: a layout computed from the font's measures (a pure function, tested on
// its own), drawn with the server's core font "fixed" (which every X server has built in), in a
// dialog-type window of fixed size that the window manager decorates. The window's own loop
// polls its connection with the time limit's deadline.
#include "platform/message_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/system_log.h"
#include "platform/x11_display.h"

namespace {

constexpr int kLineGap = 4;        // between lines of text
constexpr int kButtonGap = 16;     // between the text and the buttons
constexpr int kButtonSpacing = 8;  // between two buttons
constexpr int kButtonPadding = 12;
constexpr int kMinButtonWidth = 80;
constexpr int kMinWidth = 320;

// The code point of the UTF-8 sequence at text[at] and its length; length 0 when malformed.
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view text, size_t at) {
  // Plain char may be signed, so each byte is read as unsigned: the masks below then see 0 to 255,
  // and no sign bits reach the code point.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(at);
  if (first < 0x80) return {first, 1};
  // The lead byte's high bits give the length. A continuation byte (10xxxxxx) or one from 0xF8 up
  // matches none of the patterns and counts as malformed.
  size_t length = (first & 0xE0) == 0xC0   ? 2
                  : (first & 0xF0) == 0xE0 ? 3
                  : (first & 0xF8) == 0xF0 ? 4
                                           : 0;
  if (length == 0 || at + length > text.size()) return {0, 0};
  // The shifted mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9 that gives 3, and (3 << 6) | 0x29 is 0xE9.
  uint32_t code = first & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  // Smallest code point that needs each length, indexed by that length. It rejects overlong forms:
  // C0 80 would otherwise decode to 0.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF) return {0, 0};
  return {code, length};
}

}  // namespace

std::string Latin1ForDisplay(std::string_view utf8) {
  std::string out;
  // The header has no step because each path advances i itself. A malformed sequence skips one
  // byte only, so a good character straight after it is still decoded.
  for (size_t i = 0; i < utf8.size();) {
    auto [code, length] = DecodeUtf8(utf8, i);
    if (length == 0) {
      out += '?';
      ++i;
      continue;
    }
    i += length;
    // Each code point or malformed byte yields exactly one output byte, control characters
    // included. Wrapping and layout rely on this when they take size() as the number of
    // characters.
    if (code < 0x20 || (code >= 0x7F && code < 0xA0)) {
      out += ' ';
    } else if (code <= 0xFF) {
      out += static_cast<char>(code);
    } else {
      out += '?';
    }
  }
  return out;
}

std::vector<std::string> WrapLines(const std::vector<std::string>& lines, int columns) {
  // At least one column: with a width of 0 the full-line cut would remove nothing and the loop
  // would not end.
  const size_t width = static_cast<size_t>(std::max(columns, 1));
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string_view rest = line;
    while (rest.size() > width) {
      // One character beyond the width is searched, so a blank right after a full line is found
      // too. "aaa bbb ccc" at 5 columns looks at "aaa bb", cuts at 3 and drops that blank, leaving
      // "bbb ccc".
      size_t cut = rest.substr(0, width + 1).rfind(' ');
      if (cut == std::string_view::npos || cut < width / 2) {
        out.emplace_back(rest.substr(0, width));
        rest.remove_prefix(width);
      } else {
        out.emplace_back(rest.substr(0, cut));
        rest.remove_prefix(cut + 1);
      }
    }
    // The remainder makes a line even when empty, so blank lines in the message keep their place.
    out.emplace_back(rest);
  }
  return out;
}

MessageLayout LayOutMessage(const MessageWindow& window, const FontMeasures& font) {
  MessageLayout layout;
  std::vector<std::string> latin1;
  for (const std::string& line : window.lines) latin1.push_back(Latin1ForDisplay(line));
  const int lineHeight = font.ascent + font.descent + kLineGap;
  int widest = 0;
  // X places text by its baseline, so the first one lies an ascent below the top margin.
  int baseline = kMessageMargin + font.ascent;
  for (std::string& line : WrapLines(latin1, kMessageColumns)) {
    // The size has to be read before the line is moved into the layout.
    widest = std::max(widest, static_cast<int>(line.size()) * font.charWidth);
    layout.lines.push_back({kMessageMargin, baseline, std::move(line)});
    baseline += lineHeight;
  }
  // The 5 is the space above and below the label. The label's baseline further down uses the same
  // number, so both must change together.
  const int buttonHeight = font.ascent + font.descent + 2 * 5;
  int buttonsWidth = 0;
  for (const std::string& label : window.buttons) {
    const std::string text = Latin1ForDisplay(label);
    const int width = std::max(kMinButtonWidth,
                               static_cast<int>(text.size()) * font.charWidth + 2 * kButtonPadding);
    // Position and label place stay 0 here, since right alignment needs the window's width, which
    // depends on all the buttons. The loop below fills them in.
    layout.buttons.push_back({0, 0, width, buttonHeight, {0, 0, text}});
    // The button is already in the list, so the spacing is added for each one but the first.
    buttonsWidth += width + (layout.buttons.size() > 1 ? kButtonSpacing : 0);
  }
  // The widest demand wins: 80 characters of 6 pixels need 480 + 32 = 512, while a single short
  // word stays at the 320 minimum.
  layout.width =
      std::max({kMinWidth, widest + 2 * kMessageMargin, buttonsWidth + 2 * kMessageMargin});
  // The gap after the last line is taken off again, because kButtonGap or the margin follows it.
  const int textBottom =
      kMessageMargin + static_cast<int>(layout.lines.size()) * lineHeight - kLineGap;
  const int buttonTop = textBottom + kButtonGap;
  // Right-aligned, in the order given.
  int x = layout.width - kMessageMargin - buttonsWidth;
  for (PlacedButton& button : layout.buttons) {
    button.x = x;
    button.y = buttonTop;
    button.label.x =
        x + (button.width - static_cast<int>(button.label.text.size()) * font.charWidth) / 2;
    button.label.baseline = buttonTop + 5 + font.ascent;
    x += button.width + kButtonSpacing;
  }
  layout.height = (layout.buttons.empty() ? textBottom : buttonTop + buttonHeight) + kMessageMargin;
  return layout;
}

namespace {

// Closes the display on each way out of ShowMessageWindow. The destructor's body runs before the
// members go, so the flag whose address OpenX11Display received still exists during XCloseDisplay.
struct Connection {
  std::atomic<bool> lost{false};
  Display* display = nullptr;
  ~Connection() {
    if (display) XCloseDisplay(display);
  }
};

// False makes the server create a missing atom instead of answering None.
Atom AtomNamed(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Levels are 16 bits per channel. When the colour map can't supply the grey, white takes its
// place, and the outline from Draw still shows where the button is.
unsigned long Grey(Display* display, int screen, unsigned short level) {
  XColor colour{};
  colour.red = colour.green = colour.blue = level;
  colour.flags = DoRed | DoGreen | DoBlue;
  return XAllocColor(display, DefaultColormap(display, screen), &colour)
             ? colour.pixel
             : WhitePixel(display, screen);
}

// Repaints everything from the layout in painter's order, each fill before the outline and text
// that lie on it, so it needs no knowledge of which part was exposed.
void Draw(Display* display, Window window, GC gc, const MessageLayout& layout,
          unsigned long background, unsigned long ink, unsigned long buttonFace) {
  XSetForeground(display, gc, background);
  XFillRectangle(display, window, gc, 0, 0, static_cast<unsigned>(layout.width),
                 static_cast<unsigned>(layout.height));
  XSetForeground(display, gc, ink);
  for (const PlacedText& line : layout.lines) {
    XDrawString(display, window, gc, line.x, line.baseline, line.text.data(),
                static_cast<int>(line.text.size()));
  }
  for (const PlacedButton& button : layout.buttons) {
    XSetForeground(display, gc, buttonFace);
    XFillRectangle(display, window, gc, button.x, button.y, static_cast<unsigned>(button.width),
                   static_cast<unsigned>(button.height));
    XSetForeground(display, gc, ink);
    // XDrawRectangle covers one pixel more than the size it is given, so the 1 taken off keeps the
    // outline on the button's own edge.
    XDrawRectangle(display, window, gc, button.x, button.y, static_cast<unsigned>(button.width - 1),
                   static_cast<unsigned>(button.height - 1));
    XDrawString(display, window, gc, button.label.x, button.label.baseline,
                button.label.text.data(), static_cast<int>(button.label.text.size()));
  }
}

// Sets the properties a window manager reads when a window is mapped, so it has to run before
// XMapRaised.
void Describe(Display* display, Window window, const MessageWindow& message, int x, int y,
              const MessageLayout& layout) {
  const std::string& title = message.title;
  const std::string latin1 = Latin1ForDisplay(title);
  // The title is stored twice: as Latin-1 in WM_NAME, and with its UTF-8 bytes unchanged in
  // _NET_WM_NAME for window managers that know it.
  XStoreName(display, window, latin1.c_str());
  XChangeProperty(display, window, AtomNamed(display, "_NET_WM_NAME"),
                  AtomNamed(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  char resName[] = "message";
  char resClass[] = "Brindlex";
  XClassHint classHint{resName, resClass};
  XSetClassHint(display, window, &classHint);
  Atom type = AtomNamed(display, "_NET_WM_WINDOW_TYPE_DIALOG");
  // Xlib expects format 32 data as an array of longs, even where a long has 64 bits. An Atom is an
  // unsigned long, so its address fits.
  XChangeProperty(display, window, AtomNamed(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  Atom above = AtomNamed(display, "_NET_WM_STATE_ABOVE");
  XChangeProperty(display, window, AtomNamed(display, "_NET_WM_STATE"), XA_ATOM, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&above), 1);
  // Announcing this protocol makes the close button arrive as a ClientMessage. Without it a window
  // manager may cut the whole connection instead.
  Atom deleteWindow = AtomNamed(display, "WM_DELETE_WINDOW");
  XSetWMProtocols(display, window, &deleteWindow, 1);
  if (XSizeHints* hints = XAllocSizeHints()) {
    hints->flags = USPosition | PPosition | PMinSize | PMaxSize;
    hints->x = x;
    hints->y = y;
    // Equal minimum and maximum sizes are what ask the window manager to keep the window from
    // being resized.
    hints->min_width = hints->max_width = layout.width;
    hints->min_height = hints->max_height = layout.height;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
  }
}

}  // namespace

int ShowMessageWindow(const MessageWindow& message) {
  Connection connection;
  connection.display = OpenX11Display(&connection.lost);
  Display* display = connection.display;
  if (!display) return kMessageNoDisplay;
  const int screen = DefaultScreen(display);
  XFontStruct* font = XLoadQueryFont(display, "fixed");
  if (!font) {
    SystemLog("[X11] The display has no font named \"fixed\"; no message window\n");
    return kMessageNoDisplay;
  }
  const FontMeasures measures{std::max<int>(1, font->max_bounds.width), font->ascent,
                              font->descent};
  const MessageLayout layout = LayOutMessage(message, measures);
  const ScreenArea area = PrimaryMonitorArea(display, screen);
  // A window larger than the monitor starts at the monitor's left or top edge instead of before
  // it. Otherwise it is centred: 512 wide on 1920 gives an offset of 704.
  const int x = area.x + std::max(0, (area.width - layout.width) / 2);
  const int y = area.y + std::max(0, (area.height - layout.height) / 2);

  const unsigned long background = WhitePixel(display, screen);
  const unsigned long ink = BlackPixel(display, screen);
  const unsigned long buttonFace = Grey(display, screen, 0xE0E0);
  XSetWindowAttributes attributes{};
  attributes.background_pixel = background;
  attributes.event_mask =
      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  const Window window =
      XCreateWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(layout.width),
                    static_cast<unsigned>(layout.height), 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetFont(display, gc, font->fid);
  Describe(display, window, message, x, y, layout);
  XMapRaised(display, window);
  XFlush(display);

  const Atom deleteWindow = AtomNamed(display, "WM_DELETE_WINDOW");
  // Taken from the steady clock, so setting the system time doesn't move it. With a limit of 0 it
  // is computed but not consulted.
  const auto deadline = std::chrono::steady_clock::now() + message.timeLimit;
  int pressed = -1;  // the button under the mouse when it went down
  int result = kMessageTimedOut;
  bool done = false;
  while (!done && !connection.lost) {
    // Drains the events before the poll below: those Xlib has already read into its queue would
    // not make the socket readable again, and the loop could sleep on them.
    while (!done && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      switch (event.type) {
        case Expose:
          // count tells how many Expose events still follow; one full repaint at the last of them
          // is enough.
          if (event.xexpose.count == 0)
            Draw(display, window, gc, layout, background, ink, buttonFace);
          break;
        case ButtonPress:
        case ButtonRelease: {
          int at = -1;
          for (size_t i = 0; i < layout.buttons.size(); ++i) {
            const PlacedButton& b = layout.buttons[i];
            if (event.xbutton.x >= b.x && event.xbutton.x < b.x + b.width &&
                event.xbutton.y >= b.y && event.xbutton.y < b.y + b.height) {
              at = static_cast<int>(i);
            }
          }
          // A click is a press and a release over the same button.
          if (event.type == ButtonPress) {
            // A press beside the buttons stores -1, so dragging onto a button and releasing there
            // chooses nothing.
            pressed = at;
          } else if (at >= 0 && at == pressed) {
            result = at;
            done = true;
          }
          break;
        }
        case KeyPress: {
          // Index 0 is the key's unshifted symbol, so modifiers held down make no difference.
          const KeySym key = XLookupKeysym(&event.xkey, 0);
          if (key == XK_Escape) {
            result = kMessageClosed;
            done = true;
          } else if ((key == XK_Return || key == XK_KP_Enter) && !layout.buttons.empty()) {
            result = static_cast<int>(layout.buttons.size()) - 1;
            done = true;
          }
          break;
        }
        case ClientMessage:
          if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow) {
            result = kMessageClosed;
            done = true;
          }
          break;
        case DestroyNotify:
          result = kMessageClosed;
          done = true;
          break;
      }
    }
    if (done || connection.lost) break;
    // -1 lets poll wait without limit. With a limit, the time left is worked out afresh each
    // round, so events don't prolong it; less than a millisecond truncates to 0 and ends the loop
    // with kMessageTimedOut.
    int timeout = -1;
    if (message.timeLimit.count() > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    XFlush(display);
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    (void)poll(&p, 1, timeout);
  }
  // A lost connection overrides even a button already chosen, and the requests below are skipped
  // because there is no server left to take them.
  if (connection.lost) return kMessageClosed;
  XFreeGC(display, gc);
  XFreeFont(display, font);
  XDestroyWindow(display, window);
  // Waits until the server has handled the destruction, so the window is gone when the caller
  // continues.
  XSync(display, False);
  return result;
}
