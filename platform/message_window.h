// A small native window that tells the user something and waits for them: a title, lines of
// text and buttons, drawn in the display's own fixed font. It ends when a button is clicked
// (Return picks the last one), when the window is closed (its close button, Escape) or when its
// time limit has passed. The failure window of a start that went wrong and the question before
// a removal are made with it.
//
// Threads: any one thread at a time; each call opens a display connection of its own, serves it
// until the window ends and closes it, so it neither needs nor disturbs the main loop.
#pragma once
#include <chrono>
#include <string>
#include <vector>

struct MessageWindow {
  std::string title;
  std::vector<std::string> lines;          // UTF-8; characters the font lacks are shown as "?"
  std::vector<std::string> buttons;        // left to right
  std::chrono::milliseconds timeLimit{0};  // 0: none
};

// The outcome: the index of the button clicked, or one of these.
inline constexpr int kMessageClosed = -1;     // closed without a button
inline constexpr int kMessageTimedOut = -2;   // the time limit passed
inline constexpr int kMessageNoDisplay = -3;  // no DISPLAY, or no server behind it

// Shows the window centred on the primary monitor and blocks until it ends.
int ShowMessageWindow(const MessageWindow& window);

// ---- Layout (pure) ------------------------------------------------------------------------------

// The few measures of a fixed-width font that the layout needs.
struct FontMeasures {
  int charWidth = 6;
  int ascent = 11;
  int descent = 2;
};

struct PlacedText {
  int x = 0;
  int baseline = 0;
  std::string text;  // Latin-1, as drawn
};
struct PlacedButton {
  int x = 0, y = 0, width = 0, height = 0;
  PlacedText label;
};
struct MessageLayout {
  int width = 0;
  int height = 0;
  std::vector<PlacedText> lines;
  std::vector<PlacedButton> buttons;
};

// Longest line in characters; longer ones are wrapped (at a blank when there is one in the
// line's second half, else where the line is full).
inline constexpr int kMessageColumns = 80;
inline constexpr int kMessageMargin = 16;

// UTF-8 as the fixed font's Latin-1 bytes; other characters (and bytes that are not UTF-8)
// become "?", control characters a blank.
std::string Latin1ForDisplay(std::string_view utf8);
// The lines cut to at most `columns` characters each.
std::vector<std::string> WrapLines(const std::vector<std::string>& lines, int columns);
MessageLayout LayOutMessage(const MessageWindow& window, const FontMeasures& font);
