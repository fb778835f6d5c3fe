// The log: prefix format and elapsed time, the framed lines, the log file, and many threads
// logging at once into one file.
#include "support/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Elapsed value of a "+%-8llu " prefixed line; -1 when the prefix is malformed.
long long Elapsed(const std::string& line) {
  static const std::regex prefix(R"(^\+(\d+) *? (.*)$)");
  if (line.size() < 10 || line[0] != '+') return -1;
  std::size_t digits = line.find_first_not_of("0123456789", 1);
  if (digits == std::string::npos || digits == 1) return -1;
  std::size_t width = digits - 1;
  std::size_t spaces = line.find_first_not_of(' ', digits) - digits;
  // Left-aligned in eight columns, then one space.
  if (width < 8 ? spaces != 9 - width : spaces != 1) return -1;
  return std::stoll(line.substr(1, width));
}


TEST(Log, FirstLineShowsZeroAndLaterOnesTheGap) {
  // Run in a freshly started process so that this is truly its first line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EXIT(
      {
        CapturedStdout out;
        Log("[Test] first\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        Log("[Test] second %d\n", 2);
        std::string text = out.Finish();
        auto lines = Lines(text);
        bool ok = lines.size() == 2 && lines[0] == "+0        [Test] first" &&
                  Elapsed(lines[1]) >= 15 && Elapsed(lines[1]) < 1000 &&
                  lines[1].substr(10) == "[Test] second 2";
        fprintf(stderr, "%s", text.c_str());
        exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Log, PrefixIsLeftAlignedInEightColumns) {
  CapturedStdout out;
  Log("[Test] x\n");
  auto lines = Lines(out.Finish());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(Elapsed(lines[0]), 0) << lines[0];
  EXPECT_EQ(lines[0].substr(10), "[Test] x");
}

TEST(Log, ImportantAndStageFrames) {
  CapturedStdout out;
  CapturedStderr err;
  LogImportant("Launch Error %d.\n", 7);
  LogStageStart("Launching");
  LogStageEnd("Launching");
  std::string errText = err.Finish();
  auto lines = Lines(out.Finish());
  const std::string stars(43, '*'), plus(48, '+'), minus(48, '-');
  const std::vector<std::string> expected{stars, "Launch Error 7.", stars,
                                          plus,  "+++ Start: Launching", plus,
                                          minus, "--- End: Launching", minus};
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(Elapsed(lines[i]), 0) << lines[i];
    EXPECT_EQ(lines[i].substr(10), expected[i]);
  }
  EXPECT_EQ(errText, "Launch Error 7.\n");  // the system-log line: the message alone
}

}  // namespace
