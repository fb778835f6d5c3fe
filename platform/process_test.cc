// Spawning without a shell: exit statuses, PATH lookup, the child's working folder (and the
// caller's left alone), arguments passed unchanged, and failures to start.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(RunAndWait, GivesTheExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    bool searchPath;
    int expected;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 72"}, false, 72},
      {{"/bin/true"}, false, 0},
      {{"true"}, true, 0},
      {{"false"}, true, 1},
      {{"true"}, false, -1},  // a bare name without the PATH lookup is a path that is not there
      {{"/nonexistent/tool"}, false, -1},
      {{"/bin/sh", "-c", "kill -9 $$"}, false, -1},  // killed by a signal
      {{}, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunAndWait(c.argv, c.searchPath), c.expected)
        << (c.argv.empty() ? "(empty)" : c.argv[0]) << " " << c.argv.size();
  }
}

TEST(SpawnProcess, ReportsTheStartError) {
  pid_t pid = 0;
  EXPECT_EQ(SpawnProcess({"/nonexistent/tool"}, &pid), ENOENT);
  EXPECT_EQ(SpawnProcess({"/bin/true"}, &pid, "/nonexistent/folder"), ENOENT);
  EXPECT_EQ(SpawnProcess({}, &pid), EINVAL);
}

TEST(SpawnProcess, RunsInTheWorkingFolderAndLeavesTheCallersAlone) {
  TempDir dir;
  std::string before = fs::current_path();
  // Arguments arrive unchanged: "$1" is a file name with spaces and shell syntax in it.
  const std::string name = "out $(touch x) 'q'.txt";
  pid_t pid = 0;
  ASSERT_EQ(SpawnProcess({"/bin/sh", "-c", "pwd > \"$1\"", "sh", name}, &pid, dir.path()), 0);
  int status = WaitProcess(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir / name), dir.path() + "\n");
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(SpawnProcess, ChildInheritsTheEnvironment) {
  TempDir dir;
  setenv("SUPPORT_TEST_VALUE", "inherited value", 1);
  ASSERT_EQ(
      RunAndWait({"/bin/sh", "-c", "printf %s \"$SUPPORT_TEST_VALUE\" > \"$0\"", dir / "env"}), 0);
  unsetenv("SUPPORT_TEST_VALUE");
  EXPECT_EQ(ReadFile(dir / "env"), "inherited value");
}

TEST(SpawnWithOptions, ConnectsStandardOutputAndError) {
  TempDir dir;
  int fd = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  SpawnOptions options;
  options.standardOutput = fd;
  options.errorToOutput = true;
  options.searchPath = true;
  pid_t pid = 0;
  ASSERT_EQ(SpawnWithOptions({"sh", "-c", "echo out; echo err >&2"}, &pid, options), 0);
  close(fd);
  ASSERT_NE(WaitProcess(pid), -1);
  EXPECT_EQ(ReadFile(dir / "out"), "out\nerr\n");
}

TEST(SpawnWithOptions, ConnectsStandardInputAndErrorSeparately) {
  TempDir dir;
  WriteFile(dir / "in", "from stdin\n");
  int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  ASSERT_GE(err, 0);
  SpawnOptions options;
  options.standardInput = in;
  options.standardOutput = out;
  options.standardError = err;
  pid_t pid = 0;
  ASSERT_EQ(SpawnWithOptions({"/bin/sh", "-c", "cat; echo err >&2"}, &pid, options), 0);
  close(in);
  close(out);
  close(err);
  ASSERT_NE(WaitProcess(pid), -1);
  EXPECT_EQ(ReadFile(dir / "out"), "from stdin\n");
  EXPECT_EQ(ReadFile(dir / "err"), "err\n");
}

// A descriptor that some library opened without close-on-exec still stays out of the child; the
// standard descriptors the caller connects reach it.
TEST(SpawnWithOptions, ChildHoldsOnlyItsStandardDescriptors) {
  TempDir dir;
  const std::string marker = dir.path() + "/inheritable";
  const int inheritable = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
  ASSERT_GE(inheritable, 0);
  const std::string held = DescriptorsOfAChild();
  close(inheritable);
  EXPECT_NE(held.find(" 1 -> pipe:"), std::string::npos) << held;
  EXPECT_EQ(held.find(marker), std::string::npos) << held;
}

// The one passed descriptor arrives as descriptor 3 (and nothing else beyond the standard ones),
// the child leads its own session, and the added variable replaces the caller's of that name.
TEST(SpawnWithOptions, PassesOneDescriptorASessionAndVariables) {
  TempDir dir;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int stray = open((dir.path() + "/stray").c_str(), O_WRONLY | O_CREAT, 0600);
  setenv("SPAWN_TEST_VALUE", "the caller's", 1);
  SpawnOptions options;
  options.passDescriptor = ends[1];
  options.newSession = true;
  options.environment = {"SPAWN_TEST_VALUE=the child's", "SPAWN_TEST_ADDED=1"};
  pid_t pid = 0;
  ASSERT_EQ(
      SpawnWithOptions({"/bin/sh", "-c",
                        "printf '%s|%s|' \"$SPAWN_TEST_VALUE\" \"$SPAWN_TEST_ADDED\" >&3; "
                        "for f in /proc/$$/fd/*; do readlink \"$f\"; done | tr '\\n' ' ' >&3; "
                        "printf '|' >&3; ps -o sid= -p $$ | tr -d ' ' >&3"},
                       &pid, options),
      0);
  close(ends[1]);
  close(stray);
  unsetenv("SPAWN_TEST_VALUE");
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  close(ends[0]);
  ASSERT_NE(WaitProcess(pid), -1);
  EXPECT_EQ(got.substr(0, got.find('|', got.find('|') + 1)), "the child's|1") << got;
  EXPECT_NE(got.find("pipe:"), std::string::npos) << got;
  EXPECT_EQ(got.find("stray"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.rfind('|') + 1), std::to_string(pid) + "\n") << got;
}

TEST(WaitProcess, FailsForANonChild) { EXPECT_EQ(WaitProcess(getpid()), -1); }

}  // namespace
