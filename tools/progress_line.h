// The bundle builder's progress display for long archive work: one line per archive with the
// bytes handed to the compressor, the compressed bytes written, the rate and the time left. On a
// terminal the line is redrawn in place; into a file or pipe it is written only when asked for,
// as plain lines a few seconds apart, so that redirected output stays clean. One thread at a
// time (the thread that writes the archives).
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace bundlekit {

enum class ProgressMode {
  kOff,
  kTerminal,  // redrawn in place with "\r"; ended with a line feed when the archive is done
  kLines,     // whole lines, one every few seconds while an archive runs, and the last one
};

// --quiet wins; otherwise a terminal gets the redrawn line and anything else nothing, unless
// `forced` (--progress) asks for plain lines.
ProgressMode ChooseProgressMode(bool quiet, bool forced, bool isTerminal);

// "jre.p2.l2  12.0 MiB of 40.0 MiB in, 3.1 MiB out, 8.0 MiB/s, 0:04 left"; a finished archive:
// "jre.p2.l2  40.0 MiB in, 9.6 MiB out (24%), 5.0 s". `seconds` is the time since the archive
// began; with no rate yet the time left is "?".
std::string FormatProgress(std::string_view archive, uint64_t bytesIn, uint64_t totalBytes,
                           uint64_t bytesOut, double seconds, bool done);
// "0 B", "512 B", "1.5 KiB", "12.0 MiB", "3.2 GiB"
std::string FormatBytes(uint64_t bytes);

class ProgressLine {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ProgressLine(ProgressMode mode, std::FILE* out, Clock clock = {});
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // One report of an archive's writer; a new name starts a new line.
  void Update(std::string_view archive, uint64_t bytesIn, uint64_t totalBytes, uint64_t bytesOut,
              bool done);
  // A line of its own (e.g. "making a runtime with jlink"), in every mode but kOff.
  void Note(std::string_view text);
  ProgressMode mode() const { return mode_; }

 private:
  std::chrono::steady_clock::time_point Now() const;
  void EndOpenLine();

  ProgressMode mode_;
  std::FILE* out_;
  Clock clock_;
  std::string archive_;  // the archive of the current line
  std::chrono::steady_clock::time_point started_{};
  std::chrono::steady_clock::time_point lastShown_{};
  bool lineOpen_ = false;  // a terminal line drawn without its line feed yet
  std::size_t lastWidth_ = 0;
};

}  // namespace bundlekit
