// RunInterruptible in a child process of the test: a work that ends returns its status; a work
// ended by a signal (its own, or one sent to the caller and forwarded) takes the tools it started
// with it, leaves none of the scratch folders that appeared beside the output, or inside it when
// it is a folder that was there (an update site), meanwhile (those that were there before stay),
// and the caller ends by the same signal after one line.
#include "tools/interruptible_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/test_util.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Not a zombie, not gone.
bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidField, name, state;
  return stat >> pidField >> name >> state && state != "Z";
}

TEST(InterruptibleRun, AWorkThatEndsGivesItsStatus) {
  TempDir dir{"/tmp", "interruptible-run"};
  ChildResult child =
      RunInChild([&] { return RunInterruptible(dir / "App.app", [] { return 7; }); });
  EXPECT_EQ(child.exitStatus, 7) << child.output;
  EXPECT_EQ(child.output, "");
}

TEST(InterruptibleRun, AnEndedWorkLeavesOnlyTheScratchFoldersThatWereThere) {
  struct Case {
    const char* what;
    int signal;
    // Ends the worker: by a signal to itself, or by one to the supervising caller.
    void (*end)(int signal);
    bool intoExistingFolder;  // the output is a folder that is there already
  };
  const auto itself = [](int signal) { ::raise(signal); };
  const auto caller = [](int signal) { ::kill(::getppid(), signal); };
  const Case cases[] = {
      {"the worker killed", SIGKILL, itself, false},
      {"the caller terminated", SIGTERM, caller, false},
      {"the caller interrupted", SIGINT, caller, false},
      {"the worker killed, writing into a folder", SIGKILL, itself, true},
      {"the caller terminated, writing into a folder", SIGTERM, caller, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir{"/tmp", "interruptible-run"};
    const std::string out = dir / "App.app";
    fs::create_directory(dir / ".App.app.partial-before");
    fs::create_directory(dir / ".Other.app.inputs-abcdef");
    if (c.intoExistingFolder) {
      fs::create_directories(out + "/.work.partial-before");
      WriteFile(out + "/kept", "what the folder held");
    }
    const std::string toolPid = dir / "tool.pid";
    ChildResult child = RunInChild([&] {
      return RunInterruptible(out, [&] {
        ScratchFolder inputs, partial;
        std::string error;
        const std::string target = c.intoExistingFolder ? out + "/.work" : out;
        if (!inputs.Create(target, "inputs", &error) ||
            !partial.Create(target, "partial", &error)) {
          return 3;
        }
        pid_t tool = 0;
        if (SpawnProcess({"/bin/sleep", "30"}, &tool) != 0) return 4;
        std::ofstream(toolPid) << tool;
        c.end(c.signal);
        // Only a signal that never came lets the work get here.
        for (int i = 0; i < 500; ++i) ::usleep(10000);
        return 0;
      });
    });
    EXPECT_EQ(child.signal, c.signal) << child.output;
    EXPECT_THAT(child.output,
                HasSubstr("bxbundle: interrupted (" + std::string(::strsignal(c.signal)) +
                          "); nothing was written"));
    std::vector<std::string> left = {".App.app.partial-before", ".Other.app.inputs-abcdef",
                                     "tool.pid"};
    if (c.intoExistingFolder) {
      left.insert(left.begin() + 2, "App.app");
      EXPECT_EQ(Names(out), (std::vector<std::string>{".work.partial-before", "kept"}));
    }
    EXPECT_EQ(Names(dir.path()), left);
    pid_t tool = 0;
    std::ifstream(toolPid) >> tool;
    ASSERT_GT(tool, 0);
    EXPECT_FALSE(Runs(tool));
  }
}

}  // namespace
}  // namespace bundlekit
