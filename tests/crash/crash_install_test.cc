// Crash-safe installation. A real install (the built wrapper, prepare-only, from a bundle with an
// updater, a runtime and an application) is killed with SIGKILL at points spread over its whole
// run: after the k-th log line, for k from the line that names the master folder (before the
// first file is written) to the last rename. Each killed run is followed by a normal start,
// which must launch the updater (the probe class prints "hello") and leave only whole version
// folders: every folder named like a version folder must hold exactly what it holds after an
// install that ran to its end.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/test_util.h"
#include "tests/http/test_server.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"
#include "tools/test_bundles.h"

namespace {

namespace fs = std::filesystem;

constexpr int kKillPoints = 32;
constexpr int kReinstallKillPoints = 16;
constexpr int kParallelRuns = 8;
constexpr const char* kPrepareOnly = "BXPREPARE_FOR_LAUNCH_ONLY";
constexpr const char* kAppName = "CrashDemo";
constexpr const char* kJreName = "Mac64JRE";

// Runs the wrapper with its own data folder and no display or session bus. With killAfterLine
// > 0 the process is killed with SIGKILL as soon as that many lines of output have arrived.
ProcessRun RunWrapper(const std::string& bundle, const std::string& home, bool prepareOnly,
                      int killAfterLine = 0) {
  std::vector<std::string> argv = {"/usr/bin/env",
                                   "-u",
                                   "DISPLAY",
                                   "HOME=" + home,
                                   "XDG_DATA_HOME=" + home + "/data",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home + "/no-bus",
                                   bundle + "/Contents/MacOS/wrapper"};
  if (prepareOnly) argv.push_back(kPrepareOnly);
  const auto keepRunning = [killAfterLine](const std::string& output) {
    return killAfterLine <= 0 || std::count(output.begin(), output.end(), '\n') < killAfterLine;
  };
  return RunProcessToEnd(argv, {}, std::chrono::seconds(120), keepRunning);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a version folder holds: each entry's relative path with its kind and size (or link
// target). Files a start adds beside the installed ones (launch properties files, the copy of
// java under the updater's name) are left out.
using FolderContents = std::map<std::string, std::string>;
std::map<std::string, FolderContents> VersionFolders(const std::string& master) {
  std::map<std::string, FolderContents> folders;
  std::error_code error;
  for (const fs::directory_entry& top : fs::directory_iterator(master, error)) {
    const std::string name = top.path().filename();
    if (!name.starts_with("Brindlex-") || name.find("-complete") == std::string::npos) continue;
    FolderContents& contents = folders[name];
    // Links name their targets by absolute path: compare them relative to the master folder.
    auto link = [&master](const fs::path& path) {
      std::string target = fs::read_symlink(path).string();
      if (target.starts_with(master)) target.replace(0, master.size(), "<master>");
      return "link " + target;
    };
    if (top.is_symlink()) {
      contents[""] = link(top.path());
      continue;
    }
    for (auto it = fs::recursive_directory_iterator(top.path(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
      const std::string relative = it->path().lexically_relative(top.path()).string();
      const std::string leaf = it->path().filename();
      if (leaf.starts_with("BXLaunchProperties-") || leaf == kAppName) continue;
      if (it->is_symlink()) {
        contents[relative] = link(it->path());
      } else if (it->is_directory()) {
        contents[relative] = "folder";
      } else {
        contents[relative] = "file " + std::to_string(it->file_size());
      }
    }
  }
  return folders;
}

// The entries that differ, for the failure message.
std::string Difference(const FolderContents& expected, const FolderContents& actual) {
  std::string text;
  for (const auto& [path, kind] : expected) {
    auto found = actual.find(path);
    if (found == actual.end()) {
      text.append("\n  missing ").append(path).append(" (").append(kind).append(")");
    } else if (found->second != kind) {
      text.append("\n  ").append(path).append(": ").append(found->second);
      text.append(" instead of ").append(kind);
    }
  }
  for (const auto& [path, kind] : actual) {
    if (!expected.contains(path)) {
      text.append("\n  unexpected ").append(path).append(" (").append(kind).append(")");
    }
  }
  return text;
}

class CrashSafeInstall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir("/tmp", "crash-install");
    const std::string updater = *root_ / "updater";
    const std::string app = *root_ / "app";
    fs::create_directories(updater + "/lib/probe");
    fs::copy_file(std::string(TEST_JAVA_CLASSES) + "/probe/Hello.class",
                  updater + "/lib/probe/Hello.class");
    bundlekit::LaunchFile launch;
    launch.mainClass = "probe.Hello";
    launch.appName = kAppName;
    launch.classpath = {"lib"};
    std::string error;
    std::optional<bundlekit::Bytes> launchFile = bundlekit::BuildLaunchFile(launch, &error);
    ASSERT_TRUE(launchFile) << error;
    WriteFile(updater + "/BrindlexLaunch", std::string(launchFile->begin(), launchFile->end()));
    WriteFile(updater + "/lzma64", "#!/bin/sh\n");
    WriteFile(updater + "/nativesplash.png", "not shown: no display");
    fs::create_directories(app + "/docs");
    WriteFile(app + "/docs/readme.txt", "the application\n");
    WriteFile(app + "/data.bin", TestBytes(200000, 9));

    std::optional<bundlekit::KeyPair> key =
        bundlekit::GenerateKeyPair(bundlekit::kMinKeyBits, &error);
    ASSERT_TRUE(key) << error;
    const bundlekit::InstallerBundle bundle = bundlekit::OfflineBundle({
        .wrapperExecutable = TEST_WRAPPER_PATH,
        .privateKeyDer = key->privateKeyDer,
        .updaterFolder = updater,
        .runtimeHome = TEST_JAVA_RUNTIME,
        .applicationFolder = app,
        .appName = kAppName,
        .jreName = kJreName,
    });
    bundle_ = new std::string(*root_ / "Crash.app");
    ASSERT_TRUE(bundlekit::WriteInstallerBundle(bundle, *bundle_, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete root_;
  }
  static std::string Master(const std::string& home) { return home + "/data/Brindlex-" + kAppName; }

  static inline TempDir* root_ = nullptr;
  static inline std::string* bundle_ = nullptr;

  // A home whose master folder holds a whole install with a broken runtime (its java gone), so
  // that the next run extracts everything again, onto the folders that are there.
  static void InstallWithBrokenRuntime(const std::string& home) {
    const ProcessRun whole = RunWrapper(*bundle_, home, true);
    ASSERT_EQ(whole.status, 0) << whole.output;
    fs::remove(Master(home) + "/Brindlex-" + kJreName + "-" +
               std::string(bundlekit::kOfflineRuntimeVersion) + "-complete/bin/java");
  }

  // Runs `points` installs into fresh homes (set up by `prepare`), each killed after the k-th
  // line of output, k spread evenly over the lines of a run that is not killed from the line
  // that names the master folder to the last rename; then a normal start in the same home.
  // Returns how many runs were really killed.
  static int KillAndStart(int points, const std::function<void(const std::string&)>& prepare) {
    const std::string reference = *root_ / "reference";
    prepare(reference);
    const ProcessRun whole = RunWrapper(*bundle_, reference, true);
    EXPECT_EQ(whole.status, 0) << whole.output;
    const std::vector<std::string> lines = Lines(whole.output);
    int first = -1, last = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
      if (first < 0 && lines[i].find("[Extractor] Master folder is") != std::string::npos) {
        first = i;
      }
      if (lines[i].find("[Rename] File '") != std::string::npos) last = i;
    }
    EXPECT_GE(first, 0) << whole.output;
    EXPECT_GT(last, first + points) << whole.output;
    const std::map<std::string, FolderContents> wholeFolders = VersionFolders(Master(reference));
    EXPECT_EQ(wholeFolders.size(), 4u);  // updater, runtime bundle and folder, application
    std::error_code ignored;
    fs::remove_all(reference, ignored);
    if (first < 0 || last <= first + points) return 0;

    std::mutex resultsLock;
    std::vector<std::string> failures;
    std::atomic<int> killed{0};
    std::atomic<int> next{0};
    auto worker = [&] {
      for (int point; (point = next.fetch_add(1)) < points;) {
        const int line = first + 1 + (last + 1 - first) * point / (points - 1);
        const std::string home = *root_ / ("point-" + std::to_string(point));
        prepare(home);
        const ProcessRun cut = RunWrapper(*bundle_, home, true, line);
        const ProcessRun start = RunWrapper(*bundle_, home, false);
        std::ostringstream problem;
        if (cut.killed) ++killed;
        if (start.status != 0 || start.output.find("\nhello\n") == std::string::npos) {
          problem << "the start after a kill at line " << line << " (" << lines[line - 1]
                  << ") did not launch the updater (status " << start.status << "):\n"
                  << start.output;
        } else {
          for (const auto& [name, contents] : VersionFolders(Master(home))) {
            auto expected = wholeFolders.find(name);
            if (expected == wholeFolders.end() || expected->second != contents) {
              problem << "after a kill at line " << line << " (" << lines[line - 1]
                      << ") the version folder " << name << " is not whole:";
              if (expected != wholeFolders.end()) {
                problem << Difference(expected->second, contents);
              }
            }
          }
        }
        if (!problem.str().empty()) {
          std::lock_guard<std::mutex> hold(resultsLock);
          failures.push_back(problem.str());
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
      }
    };
    std::vector<std::thread> threads;
    threads.reserve(kParallelRuns);
    for (int i = 0; i < kParallelRuns; ++i) threads.emplace_back(worker);
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    std::printf("%d of %d runs killed before they ended; %zu starts after them failed\n",
                killed.load(), points, failures.size());
    return killed.load();
  }
};

TEST_F(CrashSafeInstall, KilledFirstInstallIsFollowedByAWorkingStart) {
  const int killed = KillAndStart(kKillPoints, [](const std::string&) {});
  EXPECT_GE(killed, 30) << "runs that ended before their kill point do not count";
}

// The run replaces installed folders of the same versions: each rename lands on a folder that
// is there, which must stay whole until the new one has taken its place.
TEST_F(CrashSafeInstall, KilledReinstallIsFollowedByAWorkingStart) {
  const int killed = KillAndStart(kReinstallKillPoints, InstallWithBrokenRuntime);
  EXPECT_GE(killed, kReinstallKillPoints - 2);
}

// A disk that fills up while the runtime is extracted: the install ends with status 1 and a
// line that says why; once there is room again the next start installs and launches. The data
// folder is a small tmpfs, mounted in a private mount namespace of a child (the wrappers it
// starts share it), so no real file system fills up.
TEST_F(CrashSafeInstall, FullDiskEndsWithStatusOneAndTheNextStartInstalls) {
  const std::string home = *root_ / "full-disk";
  const std::string data = home + "/data";
  fs::create_directories(data);
  const ChildResult child = RunInChild([&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", data.c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0) {
      return 77;
    }
    const ProcessRun full = RunWrapper(*bundle_, home, true);
    std::printf("--- full disk (status %d)\n%s\n", full.status, full.output.c_str());
    if (full.status != 1) return 1;
    if (full.output.find("Unable to write to file.") == std::string::npos ||
        full.output.find("No space left on device") == std::string::npos) {
      return 2;
    }
    if (full.output.find("Renamed JRE folder") != std::string::npos) return 3;
    if (mount("tmpfs", data.c_str(), nullptr, MS_REMOUNT, "size=512m,mode=0700") != 0) return 4;
    const ProcessRun start = RunWrapper(*bundle_, home, false);
    std::printf("--- with room again (status %d)\n%s\n", start.status, start.output.c_str());
    if (start.status != 0 || start.output.find("\nhello\n") == std::string::npos) return 5;
    return 0;
  });
  if (child.exitStatus == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(child.exitStatus, 0) << child.output;
}

}  // namespace
