/*
 * Checks the message window at two levels. The layout tests call the pure functions with fixed
 * font measures and compare exact positions. The on-screen tests start a private X server, point
 * DISPLAY at it and watch through a second connection, while ShowMessageWindow serves its own.
 * Where a user's action is needed, the blocking call runs on another thread and the test sends
 * events to its window. DISPLAY belongs to the whole process, so the tests that change it put it
 * back.
 */
#include "platform/message_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "tests/ui/test_servers.h"
#include "tests/ui/x11_text.h"
// clang-format off
#include <X11/keysym.h>
// clang-format on

namespace {

using ::testing::ElementsAre;

TEST(MessageLayout, TextIsLatin1AndLongLinesWrap) {
  // C3 A9 becomes the single byte E9. The three-byte character is beyond Latin-1 and gives one
  // "?", the tab a blank, and the stray FF a "?" of its own.
  EXPECT_EQ(Latin1ForDisplay("Caf\xc3\xa9 \xe2\x98\xba\tx\xff"), "Caf\xe9 ? x?");
  EXPECT_THAT(WrapLines({"aaa bbb ccc", "abcdefghij", "", "x"}, 5),
              ElementsAre("aaa", "bbb", "ccc", "abcde", "fghij", "", "x"));
  // A blank early in the line is not worth a short line: the line is cut where it is full.
  EXPECT_THAT(WrapLines({"a bcdefghij"}, 6), ElementsAre("a bcde", "fghij"));
}

TEST(MessageLayout, LinesTopDownAndButtonsRightAlignedBelowThem) {
  // At 80 columns the 100 characters split into 80 and 20, so the 80 set the window's width: 480 +
  // 32 = 512.
  MessageWindow window{"T", {"first", std::string(100, 'x')}, {"Cancel", "Remove"}, {}};
  const FontMeasures font{6, 11, 2};
  const MessageLayout layout = LayOutMessage(window, font);
  ASSERT_EQ(layout.lines.size(), 3u);  // the long line takes two
  EXPECT_EQ(layout.lines[0].baseline, kMessageMargin + 11);
  EXPECT_EQ(layout.lines[1].baseline - layout.lines[0].baseline, 11 + 2 + 4);
  EXPECT_EQ(layout.lines[1].text.size(), static_cast<size_t>(kMessageColumns));
  EXPECT_EQ(layout.width, kMessageColumns * 6 + 2 * kMessageMargin);
  ASSERT_EQ(layout.buttons.size(), 2u);
  const PlacedButton& cancel = layout.buttons[0];
  const PlacedButton& remove = layout.buttons[1];
  EXPECT_EQ(remove.x + remove.width, layout.width - kMessageMargin);
  EXPECT_LT(cancel.x + cancel.width, remove.x);
  // The 2 is the font's descent: the buttons must start below the lowest ink of the last line, not
  // just below its baseline.
  EXPECT_GT(cancel.y, layout.lines[2].baseline + 2);
  EXPECT_EQ(layout.height, remove.y + remove.height + kMessageMargin);
  // Labels centred in their buttons.
  EXPECT_EQ(remove.label.x - remove.x, remove.x + remove.width - (remove.label.x + 6 * 6));
  // A short message still makes a window of a usable size.
  EXPECT_GE(LayOutMessage({"T", {"x"}, {}, {}}, font).width, 320);
}

TEST(MessageWindowDisplay, WithoutADisplayNothingIsShown) {
  const char* saved = getenv("DISPLAY");
  // A copy is needed, since the pointer from getenv may no longer hold the old value once the
  // variable is changed.
  std::string keep = saved ? saved : "";
  unsetenv("DISPLAY");
  EXPECT_EQ(ShowMessageWindow({"T", {"x"}, {"OK"}, std::chrono::milliseconds(100)}),
            kMessageNoDisplay);
  setenv("DISPLAY", ":99999", 1);  // a display nobody serves
  EXPECT_EQ(ShowMessageWindow({"T", {"x"}, {"OK"}, std::chrono::milliseconds(100)}),
            kMessageNoDisplay);
  if (saved) {
    setenv("DISPLAY", keep.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

// The window on a real X server, looked at and used through a connection of the test's own.
class MessageWindowOnScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.Start());
    // An empty optional records that DISPLAY was unset, which TearDown treats differently from set
    // but empty.
    saved_ = getenv("DISPLAY") ? std::optional<std::string>(getenv("DISPLAY")) : std::nullopt;
    setenv("DISPLAY", x_.display.c_str(), 1);
    display_ = XOpenDisplay(x_.display.c_str());
    ASSERT_NE(display_, nullptr);
    font_ = XLoadQueryFont(display_, "fixed");
    ASSERT_NE(font_, nullptr);
  }
  // GoogleTest runs this even when an assertion in SetUp failed, hence the null checks. The font
  // goes first because freeing it needs the open display.
  void TearDown() override {
    if (font_) XFreeFont(display_, font_);
    if (display_) XCloseDisplay(display_);
    if (saved_) {
      setenv("DISPLAY", saved_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }

  std::optional<Window> WaitForWindow() {
    return x11_text::WaitForDrawnWindow(display_, "_NET_WM_WINDOW_TYPE_DIALOG");
  }
  std::vector<int> RowsOf(Window window, const std::vector<std::string>& texts) {
    return x11_text::RowsOfWhenDrawn(display_, font_, window, texts);
  }

  // The server passes the event to clients that selected `mask` on the window, so the mask must
  // match the event's type. The flush sends it at once instead of leaving it in Xlib's buffer.
  void SendToWindow(Window window, XEvent event, long mask) {
    XSendEvent(display_, window, False, mask, &event);
    XFlush(display_);
  }

  // Sends press and release at the same point, in window coordinates, because ShowMessageWindow
  // takes only the pair over one button as a click.
  void Click(Window window, int x, int y) {
    XEvent event{};
    event.xbutton.type = ButtonPress;
    event.xbutton.window = window;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    SendToWindow(window, event, ButtonPressMask);
    event.xbutton.type = ButtonRelease;
    SendToWindow(window, event, ButtonReleaseMask);
  }

  void Key(Window window, KeySym key) {
    XEvent event{};
    event.xkey.type = KeyPress;
    event.xkey.window = window;
    event.xkey.display = display_;
    // Key events carry a keycode, not a symbol, so the symbol is translated with this server's
    // keyboard mapping; the window's loop translates it back.
    event.xkey.keycode = XKeysymToKeycode(display_, key);
    SendToWindow(window, event, KeyPressMask);
  }

  void Close(Window window) { x11_text::CloseWindow(display_, window); }

  test_servers::PrivateXServer x_;
  std::optional<std::string> saved_;
  Display* display_ = nullptr;
  XFontStruct* font_ = nullptr;
};

TEST_F(MessageWindowOnScreen, ShowsItsLinesAndButtonsAndEndsAsTheUserChooses) {
  const MessageWindow message{"Demo could not start",
                              {"Unable to create App Temp folder", "Log file: /tmp/x/Wrapper.log"},
                              {"Details", "Close"},
                              std::chrono::seconds(30)};
  // Computed with the same function and the same server's font as the window itself, so the click
  // positions and the expected size match what is on screen.
  const MessageLayout layout =
      LayOutMessage(message, {font_->max_bounds.width, font_->ascent, font_->descent});
  struct Case {
    const char* what;
    std::function<void(Window)> act;
    int result;
  } cases[] = {
      {"the close button of the window manager", [&](Window w) { Close(w); }, kMessageClosed},
      {"a click on the first button",
       [&](Window w) {
         const PlacedButton& b = layout.buttons[0];
         Click(w, b.x + b.width / 2, b.y + b.height / 2);
       },
       0},
      {"a click beside the buttons",
       [&](Window w) {
         // The point (2, 2) lies within the 16-pixel margin and must not end the window. Escape
         // then does, and a click wrongly taken for a button would show as an index instead of
         // kMessageClosed.
         Click(w, 2, 2);
         Key(w, XK_Escape);
       },
       kMessageClosed},
      {"Return", [&](Window w) { Key(w, XK_Return); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call blocks, so it gets its own thread. If an assertion leaves the loop early, the
    // future's destructor waits for that thread, which the message's 30-second limit brings to an
    // end.
    auto shown = std::async(std::launch::async, [&] { return ShowMessageWindow(message); });
    std::optional<Window> window = WaitForWindow();
    ASSERT_TRUE(window);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display_, *window, &attributes));
    EXPECT_EQ(attributes.width, layout.width);
    EXPECT_EQ(attributes.height, layout.height);
    char* name = nullptr;
    XFetchName(display_, *window, &name);
    EXPECT_STREQ(name, "Demo could not start");
    if (name) XFree(name);
    // The failure line and the log file's path in that order, above the button labels.
    const std::vector<int> rows = RowsOf(*window, {message.lines[0], message.lines[1], "Details"});
    EXPECT_GE(rows[0], 0);
    EXPECT_GT(rows[1], rows[0]);
    EXPECT_GT(rows[2], rows[1]);
    // "Close" is looked up separately because it shares a row with "Details", so it doesn't fit a
    // strictly descending order.
    EXPECT_GE(RowsOf(*window, {"Close"})[0], rows[1]);
    c.act(*window);
    // Five seconds is well under the message's own limit, so only the action sent can end the
    // window in time.
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(shown.get(), c.result);
  }
}

TEST_F(MessageWindowOnScreen, TheTimeLimitEndsIt) {
  const auto start = std::chrono::steady_clock::now();
  // No action is needed here, so the call can block the test's own thread.
  EXPECT_EQ(ShowMessageWindow({"T", {"gone soon"}, {}, std::chrono::milliseconds(300)}),
            kMessageTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  XSync(display_, False);
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  // Counts the root's children, which works because no other client keeps a top-level window on
  // this private server.
  XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
  if (children) XFree(children);
  EXPECT_EQ(count, 0u);  // the window is gone
}

}  // namespace
