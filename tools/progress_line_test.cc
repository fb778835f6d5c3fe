// Progress lines: the figures a line shows, when it is shown in each mode, and that a redirected
// output gets nothing unless asked.
#include "tools/progress_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/bundle_writer.h"

namespace bundlekit {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kMiB = uint64_t{1024} * 1024;

TEST(ProgressLineTest, ModeFollowsQuietTerminalAndProgress) {
  struct Case {
    bool quiet, forced, terminal;
    ProgressMode expected;
  } cases[] = {
      {false, false, true, ProgressMode::kTerminal}, {false, false, false, ProgressMode::kOff},
      {false, true, false, ProgressMode::kLines},    {true, false, true, ProgressMode::kOff},
      {true, true, false, ProgressMode::kOff},       {false, true, true, ProgressMode::kTerminal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseProgressMode(c.quiet, c.forced, c.terminal), c.expected)
        << "quiet " << c.quiet << " forced " << c.forced << " terminal " << c.terminal;
  }
}

TEST(ProgressLineTest, FormatsFiguresRateAndTimeLeft) {
  struct Case {
    uint64_t in, total, out;
    double seconds;
    bool done;
    const char* expected;
  } cases[] = {
      {0, 40 * kMiB, 0, 0, false, "jre.p2.l2  0 B of 40.0 MiB in, 0 B out, ? left"},
      {10 * kMiB, 40 * kMiB, 3 * kMiB, 2, false,
       "jre.p2.l2  10.0 MiB of 40.0 MiB in, 3.0 MiB out, 5.0 MiB/s, 0:06 left"},
      // The stream's own bytes (names, lengths) push the count past the contents' total.
      {41 * kMiB, 40 * kMiB, 9 * kMiB, 4, false,
       "jre.p2.l2  40.0 MiB of 40.0 MiB in, 9.0 MiB out, 10.0 MiB/s, 0:00 left"},
      {1 * kMiB, 4096 * kMiB, 0, 1, false,
       "jre.p2.l2  1.0 MiB of 4.0 GiB in, 0 B out, 1.0 MiB/s, 1:08:15 left"},
      {0, 40 * kMiB, 10 * kMiB, 5.04, true, "jre.p2.l2  40.0 MiB in, 10.0 MiB out (25%), 5.0 s"},
      {0, 0, 120, 0, true, "jre.p2.l2  0 B in, 120 B out, 0.0 s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatProgress("jre.p2.l2", c.in, c.total, c.out, c.seconds, c.done), c.expected);
  }
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
}

class RecordedProgress {
 public:
  RecordedProgress() { out_ = open_memstream(&buffer_, &size_); }
  ~RecordedProgress() {
    std::fclose(out_);
    std::free(buffer_);
  }
  std::FILE* out() { return out_; }
  std::string text() {
    std::fflush(out_);
    return std::string(buffer_, size_);
  }
  std::chrono::steady_clock::time_point now{};

 private:
  std::FILE* out_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

TEST(ProgressLineTest, TerminalRedrawsInPlaceAndEndsEachArchiveWithALineFeed) {
  RecordedProgress record;
  ProgressLine line(ProgressMode::kTerminal, record.out(), [&] { return record.now; });
  line.Update("gu-1.p2.l2", 0, 100, 0, false);
  record.now += 10ms;  // too soon for a redraw
  line.Update("gu-1.p2.l2", 50, 100, 20, false);
  record.now += 1s;
  line.Update("gu-1.p2.l2", 90, 100, 30, false);
  line.Update("gu-1.p2.l2", 0, 100, 40, true);
  line.Update("jre.p2.l2", 0, 10, 0, false);
  line.Note("done");
  const std::string text = record.text();
  EXPECT_EQ(text.find("50 B of"), std::string::npos) << text;
  EXPECT_NE(text.find("\rbxbundle: gu-1.p2.l2  90 B of 100 B in, 30 B out"), std::string::npos);
  EXPECT_NE(text.find("\rbxbundle: gu-1.p2.l2  100 B in, 40 B out (40%), 1.0 s"),
            std::string::npos);
  // The finished line ends; the next archive begins a line of its own, and so does a note.
  EXPECT_NE(text.find("1.0 s"), std::string::npos);
  EXPECT_NE(text.find("\n\rbxbundle: jre.p2.l2  0 B of 10 B in"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("? left\nbxbundle: done\n")) << text;
}

TEST(ProgressLineTest, LinesModeWritesWholeLinesSecondsApartAndOffWritesNothing) {
  RecordedProgress record;
  ProgressLine line(ProgressMode::kLines, record.out(), [&] { return record.now; });
  line.Update("app-1.p2.l2", 0, 100, 0, false);
  for (int i = 1; i <= 10; ++i) {
    record.now += 500ms;
    line.Update("app-1.p2.l2", uint64_t{10} * i, 100, i, false);
  }
  line.Update("app-1.p2.l2", 0, 100, 12, true);
  const std::string text = record.text();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // One line three seconds on and the finished one: a short archive gets only the latter.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_NE(text.find("60 B of 100 B in"), std::string::npos) << text;

  RecordedProgress silent;
  ProgressLine off(ProgressMode::kOff, silent.out());
  off.Update("app-1.p2.l2", 0, 100, 0, false);
  off.Update("app-1.p2.l2", 0, 100, 1, true);
  off.Note("jlink");
  EXPECT_EQ(silent.text(), "");
}

}  // namespace
}  // namespace bundlekit

namespace bundlekit {
namespace {

// What the progress line shows comes from the compressor: the input it has worked through, not
// the input it has taken in (the threaded encoder takes whole blocks at once and then works on
// them for seconds), and the compressed bytes made so far.
TEST(ProgressLineTest, CompressionReportsFollowTheCompressorsWork) {
  Bytes noise(6u << 20);
  uint64_t state = 88172645463325252ull;
  for (uint8_t& byte : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<uint8_t>(state);
  }
  std::vector<ArchiveEntry> entries{FileEntry("noise.bin", std::move(noise))};
  std::vector<CompressionCount> reports;
  char path[] = "/tmp/progress-line-test-XXXXXX";
  ASSERT_NE(mkdtemp(path), nullptr);
  const std::string out = std::string(path) + "/noise.p2.l2";
  ASSERT_TRUE(
      WriteCompressedArchive(entries, {}, Compression::kXz, 0, out, nullptr,
                             [&](const CompressionCount& count) { reports.push_back(count); }));
  struct stat info {};
  ASSERT_EQ(::stat(out.c_str(), &info), 0);
  std::filesystem::remove_all(path);
  ASSERT_GE(reports.size(), 2u);  // at least one while it works, and the last
  EXPECT_EQ(reports.back().bytesOut, static_cast<uint64_t>(info.st_size));
  EXPECT_GT(reports.back().bytesIn, 6u << 20);
  for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
    EXPECT_LE(reports[i].bytesIn, reports[i + 1].bytesIn) << i;
    // Noise does not compress: worked-through input is matched by output.
    EXPECT_GE(reports[i].bytesOut * 2, reports[i].bytesIn)
        << "report " << i << ": " << reports[i].bytesIn << " in, " << reports[i].bytesOut << " out";
  }
}

}  // namespace
}  // namespace bundlekit
