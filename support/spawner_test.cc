// The spawner against real child processes: the argument vector a child receives, exit
// statuses, a missing executable, a child killed by a signal, the working folder and the 499-entry
// limit.
#include "support/spawner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

class SpawnerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  // A tool that writes its working folder and each argument, one a line, to `out`, then exits
  // with the status given as its first argument.
  std::string WriteTool() {
    std::string tool = dir_ / "tool";
    std::ofstream(tool)
        << "#!/bin/sh\nout=\"$1\"; status=\"$2\"; shift 2\n"
           "pwd > \"$out\"\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out\"; done\n"
           "exit \"$status\"\n";
    fs::permissions(tool, fs::perms::owner_all);
    return tool;
  }
  TempDir dir_{"/tmp", "spawner_test"};
};

TEST_F(SpawnerTest, ChildGetsTheVectorAndItsStatusComesBack) {
  std::string tool = WriteTool(), out = dir_ / "out";
  Spawner spawner = CreateSpawner();
  SetSpawnerExe(spawner, tool);
  AppendSpawnerArg(spawner, out);
  AppendSpawnerArg(spawner, "3");
  AppendSpawnerArg(spawner, "-Xshare:dump");
  AppendSpawnerArg(spawner, "two words; $(not run) *");
  ASSERT_EQ(5u, spawner.arguments.size());
  EXPECT_EQ(tool, spawner.arguments[0]);

  testing::internal::CaptureStdout();
  EXPECT_EQ(3, runSpawnerAndWait(spawner));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Spawn call returned 0.\n"));
  EXPECT_NE(std::string::npos, log.find("Spawn call done "));
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(cwd) + "\n-Xshare:dump\ntwo words; $(not run) *\n", ReadFile(out));
  FreeSpawner(spawner);
  EXPECT_TRUE(spawner.arguments.empty());
}

TEST_F(SpawnerTest, WorkingFolderAppliesToTheChildOnly) {
  std::string tool = WriteTool(), out = dir_ / "out", work = dir_ / "work";
  fs::create_directory(work);
  char before[4096];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));
  Spawner spawner = CreateSpawner();
  SetSpawnerExe(spawner, tool);
  AppendSpawnerArg(spawner, out);
  AppendSpawnerArg(spawner, "0");
  EXPECT_EQ(0, runSpawnerAndWait(spawner, work));
  EXPECT_EQ(fs::canonical(work).string() + "\n", ReadFile(out));
  char after[4096];
  ASSERT_NE(nullptr, getcwd(after, sizeof after));
  EXPECT_STREQ(before, after);

  // A working folder that cannot be entered (missing, or a file) is not checked: the child runs
  // in this process's working folder.
  std::ofstream(dir_ / "plain") << "a file";
  for (const std::string& unenterable : {dir_ / "missing", dir_ / "plain"}) {
    fs::remove(out);
    EXPECT_EQ(0, runSpawnerAndWait(spawner, unenterable)) << unenterable;
    EXPECT_EQ(std::string(before) + "\n", ReadFile(out)) << unenterable;
  }

  // RunSpawner does not wait: the file appears once the child is done.
  fs::remove(out);
  EXPECT_EQ(0, RunSpawner(spawner, work));
  for (int i = 0; i < 2000 && !fs::exists(out); ++i) usleep(5000);
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(SpawnerTest, FailuresAndSignals) {
  Spawner missing = CreateSpawner();
  SetSpawnerExe(missing, dir_ / "no-such-tool");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, runSpawnerAndWait(missing));
  EXPECT_EQ(-1, RunSpawner(missing));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Launch Error 2.\n"));

  // An empty path is tried like any other: posix_spawn reports it.
  Spawner empty = CreateSpawner();
  SetSpawnerExe(empty, "");
  testing::internal::CaptureStdout();
  EXPECT_EQ(-1, runSpawnerAndWait(empty));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Launch Error 2.\n")) << log;

  // No search along PATH: a bare name is not found.
  Spawner bare = CreateSpawner();
  SetSpawnerExe(bare, "true");
  EXPECT_EQ(-1, runSpawnerAndWait(bare));

  Spawner killed = CreateSpawner();
  SetSpawnerExe(killed, "/bin/sh");
  AppendSpawnerArg(killed, "-c");
  AppendSpawnerArg(killed, "kill -9 $$");
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, runSpawnerAndWait(killed));
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("[Spawner] runSpawnerAndWait returned 0\n"));
}

TEST_F(SpawnerTest, FullListDropsFurtherArguments) {
  Spawner spawner = CreateSpawner();
  SetSpawnerExe(spawner, "/bin/true");
  testing::internal::CaptureStdout();
  for (int i = 1; i < 499; ++i) AppendSpawnerArg(spawner, "x");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(499u, spawner.arguments.size());
  testing::internal::CaptureStdout();
  AppendSpawnerArg(spawner, "one too many");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos,
            log.find("[Spawner] WARNING: couldn't append argument one too many\n"));
  EXPECT_EQ(499u, spawner.arguments.size());
  EXPECT_EQ(0, runSpawnerAndWait(spawner));
}

}  // namespace
