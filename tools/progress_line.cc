// Progress lines of the bundle builder (see progress_line.h).
#include "tools/progress_line.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>

namespace bundlekit {
namespace {

using std::chrono::steady_clock;

// A terminal is redrawn about ten times a second, a log file gets a line every few seconds.
constexpr auto kTerminalInterval = std::chrono::milliseconds(100);
// Also counted from an archive's first report, so one that finishes sooner gets just its closing
// line.
constexpr auto kLinesInterval = std::chrono::seconds(3);

// `format` must take one double and then one string; a result over 63 characters is cut off.
std::string Printf(const char* format, double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, format, value, unit);
  return text;
}

// Rounds to whole seconds before splitting, so 59.6 becomes "1:00" and not "0:60". 4095 seconds
// give "1:08:15": 1 hour, 68 % 60 minutes, 15 seconds.
std::string FormatDuration(double seconds) {
  const auto whole = static_cast<uint64_t>(std::llround(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, whole / 3600,
                  whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64, whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

ProgressMode ChooseProgressMode(bool quiet, bool forced, bool isTerminal) {
  if (quiet) return ProgressMode::kOff;
  if (isTerminal) return ProgressMode::kTerminal;
  return forced ? ProgressMode::kLines : ProgressMode::kOff;
}

std::string FormatBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // 40 MiB starts as 40960 KiB and leaves after one division as "40.0 MiB". The bound on `unit`
  // stops at the last name, so larger values just grow as TiB.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return Printf("%.1f %s", value, units[unit]);
}

std::string FormatProgress(std::string_view archive, uint64_t bytesIn, uint64_t totalBytes,
                           uint64_t bytesOut, double seconds, bool done) {
  std::string line(archive);
  line += "  ";
  // A finished archive is described by its total; `bytesIn` is not read here, and callers may pass
  // 0.
  if (done) {
    line += FormatBytes(totalBytes) + " in, " + FormatBytes(bytesOut) + " out";
    // An archive without contents has no percentage, which also avoids a division by zero. The
    // figure is rounded down.
    if (totalBytes > 0) {
      line += " (" + std::to_string(bytesOut * 100 / totalBytes) + "%)";
    }
    line += ", " + Printf("%.1f%s", seconds, " s");
    return line;
  }
  // The stream carries a little more than the contents (names, lengths): never past the total.
  const uint64_t in = std::min(bytesIn, totalBytes);
  line += FormatBytes(in) + " of " + FormatBytes(totalBytes) + " in, " + FormatBytes(bytesOut) +
          " out, ";
  // The rate is the average since the archive began. 10 of 40 MiB after 2 seconds make 5 MiB/s,
  // and the remaining 30 MiB give "0:06 left". No time or no input yet means rate 0, which must
  // return before the division below.
  const double rate = seconds > 0 ? static_cast<double>(in) / seconds : 0;
  if (rate <= 0) return line + "? left";
  line += FormatBytes(static_cast<uint64_t>(rate)) + "/s, ";
  return line + FormatDuration(static_cast<double>(totalBytes - in) / rate) + " left";
}

ProgressLine::ProgressLine(ProgressMode mode, std::FILE* out, Clock clock)
    : mode_(mode), out_(out), clock_(std::move(clock)) {}

// An empty clock means the steady clock; a given one lets the tests move time by hand.
steady_clock::time_point ProgressLine::Now() const {
  return clock_ ? clock_() : steady_clock::now();
}

// Only terminal mode sets `lineOpen_`, so in lines mode this does nothing. The width is reset
// because a new line has no older text to cover.
void ProgressLine::EndOpenLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  lineOpen_ = false;
  lastWidth_ = 0;
}

void ProgressLine::Update(std::string_view archive, uint64_t bytesIn, uint64_t totalBytes,
                          uint64_t bytesOut, bool done) {
  if (mode_ == ProgressMode::kOff) return;
  const steady_clock::time_point now = Now();
  const bool fresh = archive != archive_;
  if (fresh) {
    EndOpenLine();
    archive_ = archive;
    started_ = now;
    // Starting the interval here delays the first line in lines mode by a full interval.
    lastShown_ = now;
  }
  const auto interval = mode_ == ProgressMode::kTerminal ? steady_clock::duration(kTerminalInterval)
                                                         : steady_clock::duration(kLinesInterval);
  // A terminal shows an archive at once; a log gets a line only once one runs for a while.
  const bool firstOnTerminal = fresh && mode_ == ProgressMode::kTerminal;
  // A report exactly one interval later is shown: with one every 500 ms in lines mode, the sixth,
  // at 3.0 s, is the first to print. The last report of an archive passes whatever the time.
  if (!done && !firstOnTerminal && now - lastShown_ < interval) return;
  lastShown_ = now;
  const double seconds = std::chrono::duration<double>(now - started_).count();
  std::string line =
      "bxbundle: " + FormatProgress(archive, bytesIn, totalBytes, bytesOut, seconds, done);
  if (mode_ == ProgressMode::kTerminal) {
    // Pad over the rest of a longer previous line.
    const std::size_t width = line.size();
    // If 60 characters were drawn and the new line has 52, 8 spaces cover the rest. The width kept
    // is the unpadded 52, since the blanks need no covering next time.
    if (width < lastWidth_) line.append(lastWidth_ - width, ' ');
    std::fprintf(out_, "\r%s", line.c_str());
    lastWidth_ = width;
    lineOpen_ = true;
    if (done) EndOpenLine();
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
  }
  // Forgetting the name makes a later archive of the same name start afresh, with its own start
  // time.
  if (done) archive_.clear();
  // A redrawn line has no line feed, so without the flush it could sit in the buffer unseen.
  std::fflush(out_);
}

// Ends a half-drawn line first but keeps the current archive, whose next shown report is drawn on
// a new line with its start time unchanged.
void ProgressLine::Note(std::string_view text) {
  if (mode_ == ProgressMode::kOff) return;
  EndOpenLine();
  std::fprintf(out_, "bxbundle: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(out_);
}

}  // namespace bundlekit
