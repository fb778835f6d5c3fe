// What keeps an installation whole, seen from outside as a user starts the wrapper: several
// first starts at once, temporary folders that killed starts left, updater folders that cannot
// run, installed files removed afterwards, links planted at names the installer uses, and the
// modes of what was installed. Real bundles from bundlekit, run as processes in a sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "support/temp_folders.h"
#include "support/version_record.h"
#include "tests/wrapper/wrapper_harness.h"

namespace wrapper_test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class InstallIntegrityTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kWrapper.empty()) GTEST_SKIP() << "this build has no wrapper";
  }
  Sandbox box;
};

bool Extracted(const RunResult& run) {
  return run.output.find("[Extractor] Renaming GU folder to") != std::string::npos;
}

bool RanInstalled(const RunResult& run) {
  return run.output.find("[Extractor] Running without extraction now\n") != std::string::npos;
}

// Everything below the master folder, as relative paths with a kind ("d", "f", "l"); the log
// files and the launch properties files, which every start adds, are left out.
std::set<std::string> InstallTree(const std::string& master) {
  std::set<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(master)) {
    const std::string relative = fs::relative(entry.path(), master);
    const std::string name = entry.path().filename();
    if (relative.starts_with("logs/") || name.starts_with("BXLaunchProperties-")) continue;
    const char* kind = entry.is_symlink() ? "l " : entry.is_directory() ? "d " : "f ";
    tree.insert(kind + relative);
  }
  return tree;
}

// Ten starts of the bundle at the same moment, each with an argument of its own.
std::vector<RunResult> StartAtOnce(const Sandbox& box, const std::string& bundle, int count) {
  std::vector<RunResult> runs(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      runs[static_cast<std::size_t>(i)] =
          box.Run(bundle, {.args = {"start-" + std::to_string(i)}, .timeoutSeconds = 180});
    });
  }
  for (std::thread& thread : threads) thread.join();
  return runs;
}

// A double-click gone wild: ten first starts at once, on an empty master folder and on one that
// holds an older version. One of them installs, the others wait for it and run what it
// installed; each launches with its own arguments and logs to its own file, and the master
// folder is that of a single install.
TEST_F(InstallIntegrityTest, TenStartsAtOnceInstallOnceAndAllLaunch) {
  constexpr int kStarts = 10;
  bundlekit::InstallerBundle older = OfflineBundle();
  older.tail.guVersion = "4";
  older.tail.appVersion = "2";
  struct Case {
    const char* name;
    bool olderInstalled;
  } cases[] = {{"empty master folder", false}, {"an older version installed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox single, many;
    for (Sandbox* s : {&single, &many}) {
      if (c.olderInstalled) {
        ASSERT_EQ(s->Run(s->MakeBundle(older, "Older.app")).status, 0);
      }
    }
    const std::size_t logsBefore = LogFiles(many.master()).size();
    ASSERT_EQ(single.Run(single.MakeBundle(OfflineBundle())).status, 0);

    const std::vector<RunResult> runs =
        StartAtOnce(many, many.MakeBundle(OfflineBundle()), kStarts);
    int extracted = 0;
    for (int i = 0; i < kStarts; ++i) {
      const RunResult& run = runs[static_cast<std::size_t>(i)];
      SCOPED_TRACE("start " + std::to_string(i));
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_TRUE(Launched(run)) << run.output;
      EXPECT_THAT(Reported(run.output, "arg "), testing::Contains("2=start-" + std::to_string(i)));
      extracted += Extracted(run);
      EXPECT_NE(Extracted(run), RanInstalled(run)) << run.output;
    }
    EXPECT_EQ(extracted, 1);
    const bool someWaited = std::any_of(runs.begin(), runs.end(), [](const RunResult& run) {
      return run.output.find("; waiting for it to finish\n") != std::string::npos;
    });
    EXPECT_TRUE(someWaited);
    EXPECT_EQ(LogFiles(many.master()).size(), logsBefore + kStarts);
    EXPECT_THAT(NamesStartingWith(many.master(), "BrindlexTemp"), IsEmpty());
    EXPECT_EQ(InstallTree(many.master()), InstallTree(single.master()));
  }
}

// Under the lock a start removes the temporary folders that no running start holds: those of a
// start that was killed, or planted under the older naming, but not one that a running process
// holds.
TEST_F(InstallIntegrityTest, TemporaryFoldersNobodyHoldsAreRemoved) {
  const std::string bundle = box.MakeBundle(OfflineBundle());
  // A start killed while it extracts (as soon as its first temporary folder has content).
  bool killed = false;
  const RunResult cut =
      box.Run(bundle, {.whileRunning = [&](pid_t pid) {
                for (const std::string& name : NamesStartingWith(box.master(), "BrindlexTemp")) {
                  if (!fs::is_empty(box.master() + "/" + name)) {
                    killed = kill(pid, SIGKILL) == 0;
                    return true;
                  }
                }
                return false;
              }});
  if (killed) {
    EXPECT_NE(cut.status, 0);
    EXPECT_THAT(NamesStartingWith(box.master(), "BrindlexTemp"), Not(IsEmpty()));
  }
  fs::create_directories(box.master() + "/BrindlexTemp-1700000000-4-app/lib");
  WriteFile(box.master() + "/BrindlexTemp-1700000000-4-app/lib/big.jar", std::string(1 << 20, 'x'));
  const std::optional<std::string> held = CreateTempFolder(box.master());
  ASSERT_TRUE(held);

  RunResult run = box.Run(bundle);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Launched(run));
  EXPECT_THAT(run.output, HasSubstr("[Extractor] Removing the temporary folder " + box.master() +
                                    "/BrindlexTemp-1700000000-4-app, left by a start that did not "
                                    "finish\n"));
  EXPECT_THAT(run.output, HasSubstr("[Extractor] Keeping the temporary folder " + *held +
                                    ": a running start holds it\n"));
  EXPECT_THAT(NamesStartingWith(box.master(), "BrindlexTemp"),
              testing::ElementsAre(fs::path(*held).filename().string()));
  ReleaseTempFolders();
  run = box.Run(bundle);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(RanInstalled(run));
  EXPECT_THAT(NamesStartingWith(box.master(), "BrindlexTemp"), IsEmpty());
}

// An updater folder of a higher version without its launch file is passed over by every pick:
// the start runs the installed updater that can run, without extracting anything.
TEST_F(InstallIntegrityTest, AnUpdaterFolderWithoutItsLaunchFileIsNeverPicked) {
  const std::string bundle = box.MakeBundle(OfflineBundle());
  ASSERT_EQ(box.Run(bundle).status, 0);
  const std::string broken = box.installed("Brindlex", "9");
  fs::copy(box.installed("Brindlex", "5"), broken, fs::copy_options::recursive);
  fs::remove(broken + "/BrindlexLaunch");
  fs::remove(broken + "/" + std::string(kVersionRecordName));  // as an older build left it
  for (int start = 0; start < 2; ++start) {
    RunResult run = box.Run(bundle);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(RanInstalled(run)) << run.output;
    EXPECT_TRUE(Launched(run));
    const std::vector<std::string> args = Reported(run.output, "arg ");
    ASSERT_FALSE(args.empty()) << run.output;
    EXPECT_THAT(args[0],
                StartsWith("0=" + box.installed("Brindlex", "5") + "/BXLaunchProperties-"));
  }
  // An installer that has only an older updater and finds no runnable one installs it, and
  // then launches that one, not the broken folder.
  fs::remove_all(box.installed("Brindlex", "5"));
  RunResult run = box.Run(bundle);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Extracted(run));
  EXPECT_TRUE(Launched(run));
  EXPECT_THAT(run.output,
              HasSubstr("[Extractor] Will now run latest GU Brindlex-Brindlex-5-complete\n"));
}

// Files removed from an installed version are put back by the next start with the installer;
// the start after that runs what is installed. A folder without a record (an older build's)
// keeps the older checks.
TEST_F(InstallIntegrityTest, AVersionFolderThatLostAFileIsInstalledAgain) {
  if (kLauncher.empty()) GTEST_SKIP() << "this build has no launcher";
  bundlekit::InstallerBundle b = OfflineBundle();
  b.launcher.executable = kLauncher;
  const std::string bundle = box.MakeBundle(b);
  ASSERT_EQ(box.Run(bundle).status, 0);
  const std::string runtime = box.installed(kJreName, "17");
  const std::string updater = box.installed("Brindlex", "5");
  const std::string app = box.installed(kAppName, "3");
  const std::string removed[] = {
      runtime + "/lib/server/libjvm.so",
      runtime + "/lib/libjava.so",
      updater + "/classes/standin/Gu.class",
      app + "/" + std::string(kAppName) + ".app/Contents/MacOS/launcher",
  };
  for (const std::string& file : removed) {
    SCOPED_TRACE(file);
    const uintmax_t size = fs::file_size(file);
    fs::remove(file);
    RunResult run = box.Run(bundle);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Extracted(run)) << run.output;
    EXPECT_THAT(run.output, HasSubstr("differs from its record: missing "));
    EXPECT_TRUE(Launched(run)) << run.output;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), size);
    run = box.Run(bundle);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(RanInstalled(run)) << run.output;
    EXPECT_TRUE(Launched(run));
  }
  // Without records the folders pass as before, even with a file gone that no older check sees.
  for (const std::string& folder : {runtime, updater, app}) {
    fs::remove(folder + "/" + std::string(kVersionRecordName));
  }
  fs::remove(app + "/readme.txt");
  RunResult run = box.Run(bundle);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(RanInstalled(run)) << run.output;
}

// Links planted at names the installer chooses (a version folder, the log folder) are never
// written through: the installation takes their place and what they point to stays as it was.
TEST_F(InstallIntegrityTest, LinksAtTheInstallersNamesAreNeverFollowed) {
  const std::string outside = box / "outside";
  fs::create_directories(outside);
  WriteFile(outside + "/keep", "not the installation's");
  fs::create_directories(box.master());
  fs::create_symlink(outside, box.installed("Brindlex", "5"));
  fs::create_symlink(outside, box.installed(kJreName, "17"));
  fs::create_symlink(outside, box.master() + "/logs");
  RunResult run = box.Run(box.MakeBundle(OfflineBundle()));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(Launched(run));
  EXPECT_FALSE(fs::is_symlink(box.installed("Brindlex", "5")));
  EXPECT_FALSE(fs::is_symlink(box.installed(kJreName, "17")));
  EXPECT_TRUE(fs::exists(box.installed("Brindlex", "5") + "/BrindlexLaunch"));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(outside)) left.insert(entry.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"keep"});
  EXPECT_EQ(ReadFile(outside + "/keep"), "not the installation's");
}

// Files that come executable reach the installation executable (the runtime's tools as well as
// java), under a creation mask that would let everybody write: nothing installed is writable by
// another user.
TEST_F(InstallIntegrityTest, ExecutablesStayExecutableAndNothingIsWritableByOthers) {
  RunResult run = box.Run(box.MakeBundle(OfflineBundle()), {.beforeExec = [] {
                            umask(0);
                            return true;
                          }});
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string runtime = box.installed(kJreName, "17");
  for (const char* tool : {"bin/java", "bin/keytool", "lib/jexec", "lib/jspawnhelper"}) {
    EXPECT_TRUE(IsExecutable(runtime + "/" + tool)) << tool;
  }
  EXPECT_EQ(ModeOf(runtime + "/lib/modules"), 0644u);
  const RunResult keytool = Sandbox::RunTool({runtime + "/bin/keytool", "-help"}, {});
  EXPECT_THAT(keytool.output, HasSubstr("Key and Certificate Management Tool"));
  for (const auto& entry : fs::recursive_directory_iterator(box.master())) {
    if (entry.is_symlink()) continue;
    EXPECT_EQ(ModeOf(entry.path()) & 022, 0u)
        << entry.path() << " " << std::oct << ModeOf(entry.path());
  }
}

}  // namespace
}  // namespace wrapper_test
