// The application's start (see app_start.h).
#include "updater/app_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "launch/launch_file.h"
#include "launch/start_signal.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "stream/records.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// The launch file's fields that say how to start the class.
std::optional<AppLaunch> ReadLaunchFile(const std::string& path) {
  UniqueFile file(std::fopen(path.c_str(), "rbe"));
  if (!file) return std::nullopt;
  // The leading :: picks the reader declared at global scope; without it the name would find this
  // function, which takes a path.
  const LaunchFile read = ::ReadLaunchFile(file.get()).file;
  if (read.mainClass.empty()) return std::nullopt;
  AppLaunch launch;
  launch.mainClass = read.mainClass;
  // Zero or a negative size adds no option and leaves the JVM its own default; 512 gives
  // "-Xmx512m".
  if (read.jvmMemMb > 0) launch.jvmOptions.push_back("-Xmx" + std::to_string(read.jvmMemMb) + "m");
  if (read.jvmStackMb > 0) {
    launch.jvmOptions.push_back("-Xms" + std::to_string(read.jvmStackMb) + "m");
  }
  // The file's own options follow the memory sizes, so a second -Xmx among them wins: the JVM
  // takes the last one.
  launch.jvmOptions.insert(launch.jvmOptions.end(), read.appJvmOptions.begin(),
                           read.appJvmOptions.end());
  launch.classPath = read.classpath;
  launch.extraArgs = read.extraArgs;
  return launch;
}

}  // namespace

std::optional<AppLaunch> ReadAppLaunch(const std::string& versionFolder,
                                       const LaunchProperties& properties) {
  const std::string launchFile = PathJoin(versionFolder, std::string(kLaunchFileName));
  // The two sources are not merged. Once the launch file names a main class, the properties are
  // ignored entirely; a file that is absent or has no main class falls through to them.
  if (std::optional<AppLaunch> launch = ReadLaunchFile(launchFile)) {
    Log("[Updater] Starting as %s says\n", launchFile.c_str());
    return launch;
  }
  AppLaunch launch;
  launch.mainClass = properties.Dynamic("app_main_class").value_or("");
  if (launch.mainClass.empty()) return std::nullopt;
  const std::string classPath = properties.Dynamic("app_classpath").value_or("");
  if (!classPath.empty()) launch.classPath = SplitString(classPath, ':');
  launch.jvmOptions = properties.AllDynamic("app_java_option");
  Log("[Updater] Starting as the launch properties say (no %s)\n", launchFile.c_str());
  return launch;
}

std::vector<std::string> AppCommand(const std::string& versionFolder, const std::string& appName,
                                    const AppLaunch& launch, const std::string& urlRequest,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> command = {
      PathJoin(versionFolder, appName + ".app", "Contents", "MacOS", "launcher")};
  command.insert(command.end(), launch.jvmOptions.begin(), launch.jvmOptions.end());
  if (!urlRequest.empty()) command.push_back("-Dbrindlex.url_req=" + urlRequest);
  std::string joined;
  // With the folder /m/App-7, the entries "a.jar", "" and "b.jar" become
  // "/m/App-7/a.jar:/m/App-7/b.jar". Empty entries are skipped, as they name no file in the
  // folder.
  for (const std::string& entry : launch.classPath) {
    if (entry.empty()) continue;
    if (!joined.empty()) joined += ':';
    joined += PathJoin(versionFolder, entry);
  }
  if (!joined.empty()) {
    command.push_back("-cp");
    command.push_back(joined);
  }
  command.push_back(launch.mainClass);
  command.insert(command.end(), launch.extraArgs.begin(), launch.extraArgs.end());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::vector<int64_t> StartOrder(const std::vector<int64_t>& versions,
                                const std::vector<int64_t>& failed) {
  std::vector<int64_t> order = versions;
  auto isFailed = [&](int64_t v) {
    return std::find(failed.begin(), failed.end(), v) != failed.end();
  };
  // Failure is compared before the version number, so versions 5, 7, 6 with 7 failed give 6, 5, 7.
  // Failed versions are moved back but not dropped: if all have failed, they are still tried,
  // newest first.
  std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
    if (isFailed(a) != isFailed(b)) return !isFailed(a);
    return a > b;
  });
  return order;
}

StartedApp StartWithSignal(const std::vector<std::string>& command, int windowMillis) {
  StartedApp started;
  int ends[2];
  // The launcher inherits the write end and this process reads. One byte means main was reached,
  // end of file means the launcher gave up its end first, and silence until the deadline counts as
  // started.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    Log("[Updater] ***** Unable to make the start signal pipe: %s\n", std::strerror(errno));
    started.exitStatus = 127;
    return started;
  }
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  SpawnOptions options;
  options.passDescriptor = writeEnd.get();
  options.environment = {std::string(kStartSignalVariable) + "=" +
                         std::to_string(kPassedDescriptor)};
  pid_t pid = -1;
  const int rc = SpawnWithOptions(command, &pid, options);
  writeEnd.reset();  // the launcher holds the only write end: its end closes the pipe
  if (rc != 0) {
    Log("[Updater] ***** Unable to run %s: %s\n", command.front().c_str(), std::strerror(rc));
    started.exitStatus = 127;
    return started;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMillis);
  for (;;) {
    // The rest of the window is worked out anew on each round, so interrupted polls cannot stretch
    // it. The cast rounds down: with 0.4 ms left the count is 0 and the window is over.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Log("[Updater] No start signal after %d ms: taking the application for started\n",
          windowMillis);
      started.outcome = StartOutcome::kStarted;
      started.pid = pid;
      return started;
    }
    pollfd wait{readEnd.get(), POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout is not handled here: the next round finds no time left and reports the start.
    // Other poll errors take the same way, so they too end at the deadline.
    if (ready <= 0) continue;
    char byte = 0;
    const ssize_t got = read(readEnd.get(), &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 1) {
      started.outcome = StartOutcome::kStarted;
      started.pid = pid;
      return started;
    }
    break;  // end of file: the launcher ended (or closed the pipe) before main
  }
  const int status = WaitForApp(pid);
  if (status == 0) {
    // A launcher that ended well without the signal (one built before the signal existed).
    started.outcome = StartOutcome::kStarted;
    // WaitForApp has already reaped the launcher, so pid stays -1 although the outcome is
    // kStarted. A caller must look at pid before waiting for it.
    started.exitStatus = 0;
    return started;
  }
  started.exitStatus = status;
  return started;
}

int WaitForApp(pid_t pid, const std::function<void()>& reapOthers) {
  for (;;) {
    int raw = 0;
    // Waiting for any child also collects those that are not the launcher. Their status is dropped
    // here, and reapOthers is told only that one was collected, so no other code can still wait
    // for that child.
    const pid_t done = waitpid(-1, &raw, 0);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return 1;
    if (done != pid) {
      if (reapOthers) reapOthers();
      continue;
    }
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    // A launcher killed by signal 9 gives 137, as a shell would report it.
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return 1;
  }
}
