// The log: prefix format and elapsed time, the framed lines, the log file, and many threads
// logging at once into one file.
#include "support/log.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
  const std::vector<std::string> expected{stars, "Launch Error 7.",      stars,
                                          plus,  "+++ Start: Launching", plus,
                                          minus, "--- End: Launching",   minus};
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_GE(Elapsed(lines[i]), 0) << lines[i];
    EXPECT_EQ(lines[i].substr(10), expected[i]);
  }
  EXPECT_EQ(errText, "Launch Error 7.\n");  // the system-log line: the message alone
}

TEST(LogFile, CreatesMasterAndLogsFoldersAndNamesTheFileByTime) {
  TempDir dir;
  const std::string master = dir / "master";  // missing: created with its "logs" folder
  CapturedStdout out;
  CapturedStderr err;
  OpenLogFile(master);
  std::string path = LogFilePath();
  Log("[Test] into the file\n");
  LogImportant("Launch Error %d.\n", 3);
  CloseLogFile();
  Log("[Test] after closing\n");
  std::string stdoutText = out.Finish();
  EXPECT_EQ(err.Finish(), "Launch Error 3.\n");

  EXPECT_EQ(LogFilePath(), "");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(
      path, match,
      std::regex(master + R"(/logs/Wrapper-\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d-\d{3}\.log)")))
      << path;
  EXPECT_TRUE(fs::is_directory(master + "/logs"));
  std::vector<std::string> fileLines = Lines(ReadFile(path));
  const std::string stars(43, '*');
  const std::vector<std::string> expected{"[Test] into the file", stars, "Launch Error 3.", stars,
                                          "[Utils] Closing logging file."};
  ASSERT_EQ(fileLines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_GE(Elapsed(fileLines[i]), 0) << fileLines[i];
    EXPECT_EQ(fileLines[i].substr(10), expected[i]);
  }
  // Standard output has every line; "Logging to" went there only, as the file was not open yet.
  std::vector<std::string> outLines = Lines(stdoutText);
  ASSERT_GE(outLines.size(), 2u);
  EXPECT_EQ(outLines[0].substr(10), "[ChMod] Executing chmod 755 \"" + master + "\"");
  EXPECT_EQ(outLines[2].substr(10), "[Extractor] Logging to " + path);
  EXPECT_EQ(outLines.back().substr(10), "[Test] after closing");
  EXPECT_NE(stdoutText.find(ReadFile(path)), std::string::npos);
}

// With standard output off (bxbundle --quiet), lines reach the log file alone, and with no file
// open nothing at all, banners included; important lines still reach the system log.
TEST(LogFile, WithoutStandardOutputLinesGoOnlyToTheFile) {
  TempDir dir;
  CapturedStdout out;
  CapturedStderr err;
  SetLogToStandardOutput(false);
  Log("[Test] read by nobody\n");
  LogStageStart("Nobody");
  LogImportant("Launch Error %d.\n", 4);
  OpenLogFile(dir / "master");
  const std::string path = LogFilePath();
  Log("[Test] into the file alone\n");
  CloseLogFile();
  SetLogToStandardOutput(true);
  Log("[Test] on standard output again\n");
  const std::string stdoutText = out.Finish();
  EXPECT_EQ(err.Finish(), "Launch Error 4.\n");
  const std::vector<std::string> fileLines = Lines(ReadFile(path));
  ASSERT_EQ(fileLines.size(), 2u);
  EXPECT_EQ(fileLines[0].substr(10), "[Test] into the file alone");
  EXPECT_EQ(fileLines[1].substr(10), "[Utils] Closing logging file.");
  const std::vector<std::string> outLines = Lines(stdoutText);
  ASSERT_EQ(outLines.size(), 1u) << stdoutText;
  EXPECT_EQ(outLines[0].substr(10), "[Test] on standard output again");
}

TEST(LogFile, TheLastLogFileStaysKnownAfterItIsClosed) {
  TempDir dir;
  CapturedStdout out;
  OpenLogFile(dir / "master");
  const std::string path = LogFilePath();
  ASSERT_FALSE(path.empty());
  CloseLogFile();
  EXPECT_EQ(LogFilePath(), "");
  EXPECT_EQ(LastLogFilePath(), path);
}

TEST(LogFile, UnopenableFileLeavesStandardOutputOnly) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the master folder should be";
  CapturedStdout out;
  OpenLogFile(dir / "blocker");
  EXPECT_EQ(LogFilePath(), "");
  Log("[Test] still logged\n");
  std::string text = out.Finish();
  EXPECT_NE(text.find("[Extractor] Logging to " + dir / "blocker/logs/Wrapper-"),
            std::string::npos);
  EXPECT_NE(text.find("[Test] still logged\n"), std::string::npos);
}

TEST(LogWorkingDir, LogsTheWorkingFolder) {
  CapturedStdout out;
  LogWorkingDir();
  EXPECT_EQ(out.Finish().substr(10),
            "[Extractor] Working dir is '" + fs::current_path().string() + "'\n");
}

TEST(LogWorkingDir, FolderBeyondTheBufferLogsEmpty) {
  TempDir dir;
  std::string deep = dir.path();
  while (deep.size() < 1100) deep += "/" + std::string(100, 'w');
  fs::create_directories(deep);
  std::string before = fs::current_path();
  ASSERT_EQ(chdir(deep.c_str()), 0);
  CapturedStdout out;
  LogWorkingDir();
  std::string text = out.Finish();
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_EQ(text.substr(10), "[Extractor] Working dir is ''\n");
}

TEST(CurrentTimeMillis, FollowsTheWallClock) {
  uint64_t before = static_cast<uint64_t>(time(nullptr)) * 1000;
  uint64_t now = CurrentTimeMillis();
  EXPECT_GE(now, before);
  EXPECT_LT(now, before + 2000);
}

TEST(ExitFailure, EndsWithStatusOne) {
  EXPECT_EXIT(ExitFailure(), ::testing::ExitedWithCode(1), "");
}

// The fuzz targets' hook: a hook that ends its thread turns a process end on that thread into
// the thread's end, with the status seen and the thread's objects destroyed; a hook that returns
// leaves the process end as it was.
std::atomic<int> hookStatus{-1};
TEST(ExitHook, EndsOnlyTheThreadWhenTheHookDoes) {
  SetExitHook([](int status) {
    hookStatus.store(status);
    pthread_exit(nullptr);
  });
  struct Marker {
    bool* destroyed;
    ~Marker() { *destroyed = true; }
  };
  bool destroyed = false;
  std::thread thread([&] {
    Marker marker{&destroyed};
    ExitWithStatus(99);
  });
  thread.join();
  SetExitHook(nullptr);
  EXPECT_EQ(hookStatus.load(), 99);
  EXPECT_TRUE(destroyed);
  EXPECT_EXIT(
      {
        SetExitHook([](int) {});
        ExitFailure();
      },
      ::testing::ExitedWithCode(1), "");
}

// A failure's clean-up runs before every end with a status other than 0 (also one that ends only
// its thread, as the fuzz harness makes it), once however often it was registered, and never for
// status 0.
void PrintCleanup() {
  std::fputs("cleanup\n", stdout);
  std::fflush(stdout);
}

TEST(AtFailureExit, RunsBeforeEveryFailedEnd) {
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("cleanup"); at != std::string::npos;
         at = text.find("cleanup", at + 1)) {
      ++n;
    }
    return n;
  };
  const ChildResult succeeded = RunInChild([] {
    AtFailureExit(PrintCleanup);
    ExitWithStatus(0);
  });
  EXPECT_EQ(succeeded.exitStatus, 0);
  EXPECT_EQ(count(succeeded.output), 0u) << succeeded.output;

  const ChildResult failed = RunInChild([] {
    AtFailureExit(PrintCleanup);
    AtFailureExit(PrintCleanup);  // registered once
    SetExitHook([](int) { pthread_exit(nullptr); });
    std::thread first([] { ExitWithStatus(1); });
    first.join();
    SetExitHook(nullptr);
    ExitWithStatus(3);
  });
  EXPECT_EQ(failed.exitStatus, 3);
  EXPECT_EQ(count(failed.output), 2u) << failed.output;
}

// The failure notice runs before a failure ends the process, with its status, and never for a
// status of 0; two threads failing at once get one notice.
TEST(FailureNotice, RunsOnceBeforeAFailureEndsTheProcess) {
  EXPECT_EXIT(
      {
        SetFailureNotice([](int status) {
          std::fprintf(stderr, "notice %d\n", status);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        std::thread other([] { ExitWithStatus(3); });
        ExitWithStatus(3);
      },
      ::testing::ExitedWithCode(3), "^notice 3\n$");
  EXPECT_EXIT(
      {
        SetFailureNotice([](int) { std::fprintf(stderr, "notice\n"); });
        ExitWithStatus(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(FailureLogLine, TheLastLineMarkedAsAFailureAmongTheRecentOnes) {
  struct Line {
    bool important;
    const char* text;
  };
  struct Case {
    std::vector<Line> lines;
    const char* failure;
  } cases[] = {
      {{{false, "[Extractor] Unable to create GU Temp folder - assuming elevation required\n"},
        {false, "[Extractor] Performing elevated setup and launch\n"}},
       "[Extractor] Unable to create GU Temp folder - assuming elevation required"},
      {{{false, "*************************************************\n"},
        {false, "[Unarchiver] ERROR - unable to verify signature of hash of archive.\n"},
        {false, "[Unarchiver] Brindlex will disregard this update.\n"},
        {false, "*************************************************\n"}},
       "[Unarchiver] ERROR - unable to verify signature of hash of archive."},
      {{{false, "[Extractor] ***************************** The tail ends before its field X\n"},
        {false, "\n"}},
       "[Extractor] The tail ends before its field X"},
      {{{true, "No private JRE available!\n"}, {false, "[Launch] next\n"}},
       "No private JRE available!"},
      {{{false, "[A] one\n"}, {false, "[B]\ttwo  words\n"}}, "[B] two words"},
      // A failure line followed by more lines than are kept is gone; the last line stands in.
      {{{false, "[A] Failed long ago\n"},
        {false, "1\n"},
        {false, "2\n"},
        {false, "3\n"},
        {false, "4\n"}},
       "4"},
  };
  CapturedStdout out;
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) Log("[Filler] line %d\n", i);
    for (const Line& line : c.lines) {
      if (line.important) {
        LogImportant("%s", line.text);
      } else {
        Log("%s", line.text);
      }
    }
    EXPECT_EQ(FailureLogLine(), c.failure);
  }
}

// A system log that takes nothing more (a full /dev/log queue that nobody reads) stalls only the
// thread that sends to it: the others keep logging. Runs in a child with its own /dev.
TEST(Log, AStalledSystemLogStallsOnlyTheThreadThatSends) {
  ChildResult child = RunInChild([] {
    closelog();
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
      return 77;
    }
    const int sock = socket(AF_UNIX, SOCK_DGRAM, 0);  // bound, never read
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      return 78;
    std::thread important([] {
      for (int i = 0;; ++i) LogImportant("important %d %s\n", i, std::string(2000, 'x').c_str());
    });
    important.detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the queue is full by now
    static std::atomic<bool> logged{false};
    std::thread([] {
      Log("[Other] still logging\n");
      logged = true;
    }).detach();
    for (int waited = 0; !logged && waited < 300; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _exit(logged ? 0 : 1);  // the stalled thread never returns
  });
  ASSERT_TRUE(child.exited());
  if (child.exitStatus == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(child.exitStatus, 0) << "a plain line waited for the system log";
  // Standard output keeps each important line framed: stars, message, stars.
  const std::vector<std::string> lines = Lines(child.output);
  const std::string stars(43, '*');
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    // Lines with the elapsed-time prefix came from the log; the bare copies went to the system log.
    if (!lines[i].starts_with("+") || lines[i].find(" important ") == std::string::npos) continue;
    ASSERT_GE(i, 1u);
    EXPECT_TRUE(lines[i - 1].ends_with(stars) && lines[i + 1].ends_with(stars)) << lines[i];
  }
}

// Many threads log plain lines, framed lines and stage banners into one log file at once:
// every line must be whole, well-formed and in one piece with its frame, and the elapsed values
// must add up to no more than the time the run took.
TEST(LogThreads, LinesNeverInterleave) {
  TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  CapturedStdout out;
  OpenLogFile(dir.path());
  std::string path = LogFilePath();
  ASSERT_FALSE(path.empty());
  CapturedStderr err;  // the system-log copies of the important lines
  uint64_t start = CurrentTimeMillis();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string padding(40 + t * 30, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (i % 50 == 7) {
          LogImportant("[T%d] important %d %s\n", t, i, padding.c_str());
        } else if (i % 50 == 9) {
          LogStageStart("Stage");
          LogStageEnd("Stage");
        } else {
          Log("[T%d] line %d %s\n", t, i, padding.c_str());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  uint64_t took = CurrentTimeMillis() - start;
  CloseLogFile();
  out.Finish();
  EXPECT_EQ(Lines(err.Finish()).size(), static_cast<std::size_t>(kThreads * (kLines / 50)));

  std::vector<std::string> lines = Lines(ReadFile(path));
  const std::regex plain(R"(\[T(\d)\] (line|important) (\d+) ([a-z]+))");
  const std::string stars(43, '*'), plus(48, '+'), minus(48, '-');
  std::vector<int> next(kThreads, 0);
  unsigned long long elapsedSum = 0;
  std::size_t at = 0;
  auto message = [&](std::size_t i) {
    return i < lines.size() ? lines[i].substr(10) : std::string();
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    long long elapsed = Elapsed(lines[i]);
    ASSERT_GE(elapsed, 0) << "line " << i << ": " << lines[i];
    if (i > 0) elapsedSum += static_cast<unsigned long long>(elapsed);
  }
  while (at + 1 < lines.size()) {  // the last line is the closing one
    std::string text = message(at);
    std::string inner = message(at + 1);
    std::smatch match;
    if (text == stars) {  // an important line: stars, message, stars
      ASSERT_TRUE(std::regex_match(inner, match, plain))
          << "after stars at " << at << ": " << inner;
      ASSERT_EQ(match[2], "important");
      ASSERT_EQ(message(at + 2), stars) << at;
      at += 3;
    } else if (text == plus) {
      ASSERT_EQ(message(at + 1), "+++ Start: Stage") << at;
      ASSERT_EQ(message(at + 2), plus) << at;
      at += 3;
      continue;
    } else if (text == minus) {
      ASSERT_EQ(message(at + 1), "--- End: Stage") << at;
      ASSERT_EQ(message(at + 2), minus) << at;
      at += 3;
      continue;
    } else {
      ASSERT_TRUE(std::regex_match(text, match, plain)) << "line " << at << ": " << text;
      ASSERT_EQ(match[2], "line");
      at += 1;
    }
    int t = std::stoi(match[1]);
    int i = std::stoi(match[3]);
    ASSERT_EQ(match[4].str(), std::string(40 + t * 30, static_cast<char>('a' + t)));
    // Each thread's own lines keep their order.
    ASSERT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    while (next[t] % 50 == 9) next[t] += 1;  // banners carry no number
  }
  EXPECT_EQ(message(lines.size() - 1), "[Utils] Closing logging file.");
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << t;
  // Elapsed time is measured from the end of the line before: together no more than the run.
  EXPECT_LE(elapsedSum, took + 5);
}

}  // namespace
