// Running the built wrapper as a separate process for the process tests: a bundle made with
// bundlekit around it, an environment of the test's own (XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_DATA_DIRS, HOME, PATH, the session bus and the display all inside the test's folder or
// chosen by the test), its output and exit status collected, and readers of what it leaves
// behind (log file, launch properties the stand-in updater reports).
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_util.h"
#include "tests/wrapper/fixture_names.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"
#include "tools/test_bundles.h"

extern char** environ;

namespace wrapper_test {

namespace fs = std::filesystem;

inline const std::string kFixtures = TEST_FIXTURES;
inline const std::string kWrapper = TEST_WRAPPER_EXE;
inline const std::string kLauncher = TEST_LAUNCHER_EXE;
inline const std::string kTestRuntime = TEST_JAVA_RUNTIME;

inline constexpr std::string_view kAppName = "StandIn";
inline constexpr std::string_view kJreName = "TestJRE";
inline constexpr std::string_view kSilentParameter = "--quiet-install";
inline constexpr std::string_view kPrepareOnly = "BXPREPARE_FOR_LAUNCH_ONLY";
using bundlekit::kNoUpdateSite;

inline bundlekit::Bytes FixtureBytes(const std::string& name) {
  return bundlekit::ReadWholeFile(kFixtures + "/" + name).value_or(bundlekit::Bytes{});
}

// A wrapper that carries nothing: it can only start what is installed.
inline bundlekit::InstallerBundle LauncherOnlyBundle();

// An offline installer of the stand-in updater (version 5), the test runtime (17) and the
// stand-in application (3); tests change what they need.
inline bundlekit::InstallerBundle OfflineBundle() {
  bundlekit::InstallerBundle bundle = bundlekit::OfflineBundle({
      .wrapperExecutable = kWrapper,
      .privateKeyDer = FixtureBytes("private.der"),
      .updaterFolder = kFixtures + "/gu",
      .runtimeArchive = kFixtures + "/runtime.p2.l2",
      .applicationFolder = kFixtures + "/app",
      .appName = std::string(kAppName),
      .jreName = std::string(kJreName),
  });
  bundle.tail.silentParameter = std::string(kSilentParameter);
  bundle.bundleIdentifier = "com.example.StandIn";
  return bundle;
}

// The same without runtime and application: the runtime comes from the system or the site.
inline bundlekit::InstallerBundle OnlineBundle() {
  bundlekit::InstallerBundle bundle = OfflineBundle();
  bundle.tail.jreVersion.clear();
  bundle.tail.appVersion.clear();
  bundle.runtimeArchive.clear();
  bundle.applicationFolder.clear();
  return bundle;
}

inline bundlekit::InstallerBundle LauncherOnlyBundle() {
  bundlekit::InstallerBundle bundle = OnlineBundle();
  bundle.tail.guVersion.clear();
  bundle.updaterFolder.clear();
  return bundle;
}

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally (or timed out)
  bool timedOut = false;
  pid_t pid = -1;
  std::string output;  // standard output and error, interleaved
};

struct RunOptions {
  std::vector<std::string> args;         // after the executable path
  std::vector<std::string> environment;  // "NAME=value", over the test's defaults
  std::string executable;                // default: the bundle's Contents/MacOS/wrapper
  std::string argv0;                     // default: the executable path
  std::string cwd;
  // Runs in the child right before exec (a private mount, say); false ends the child with 126.
  std::function<bool()> beforeExec;
  // Called while the wrapper runs, with its pid, until it returns true (then no more calls).
  std::function<bool(pid_t)> whileRunning;
  // Above 0: the wrapper is killed with SIGKILL once that many lines of output have arrived.
  int killAfterLines = 0;
  int timeoutSeconds = 60;
};

// The test's own world for one or more wrapper runs.
class Sandbox {
 public:
  Sandbox() {
    for (const char* sub : {"data", "home", "config", "share", "run", "tools"}) {
      fs::create_directories(dir_ / sub);
    }
    // The tools the flow runs through the search path; no "java" among them, so no system
    // runtime is found unless a test puts one first on the path.
    for (const char* tool : {"sh", "which", "cp", "mv", "rm", "rmdir", "ln", "ls", "chmod",
                             "readlink", "mkdir", "cat", "env", "dirname", "basename"}) {
      for (const char* folder : {"/usr/bin/", "/bin/"}) {
        std::error_code code;
        if (fs::exists(std::string(folder) + tool)) {
          fs::create_symlink(std::string(folder) + tool, dir_ / (std::string("tools/") + tool),
                             code);
          break;
        }
      }
    }
    path_ = dir_ / "tools";
  }

  const std::string& root() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  std::string data() const { return dir_ / "data"; }
  std::string master() const { return data() + "/Brindlex-" + std::string(kAppName); }
  std::string installed(std::string_view component, std::string_view version) const {
    return master() + "/Brindlex-" + std::string(component) + "-" + std::string(version) +
           "-complete";
  }
  // Puts a folder first on the search path.
  void PrependPath(const std::string& folder) { path_ = folder + ":" + path_; }

  // Writes the bundle; an empty path on failure (with the reason in the test's output).
  std::string MakeBundle(const bundlekit::InstallerBundle& bundle,
                         std::string_view name = "StandIn.app") {
    std::string out = dir_ / name;
    std::error_code ignored;
    fs::remove_all(out, ignored);
    std::string error;
    if (!bundlekit::WriteInstallerBundle(bundle, out, &error)) {
      ADD_FAILURE() << "bundle: " << error;
      return {};
    }
    return out;
  }

  // A tool run with the test's own environment and these additions.
  static RunResult RunTool(std::vector<std::string> argv, std::vector<std::string> additions,
                           int timeoutSeconds = 10) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.insert(env.end(), additions.begin(), additions.end());
    RunOptions options;
    options.timeoutSeconds = timeoutSeconds;
    const std::string executable = argv.front();
    return Spawn(executable, std::move(argv), std::move(env), options);
  }

  RunResult Run(const std::string& bundle, const RunOptions& options = {}) const {
    std::vector<std::string> env = {"PATH=" + path_,
                                    "XDG_DATA_HOME=" + data(),
                                    "XDG_CONFIG_HOME=" + (dir_ / "config"),
                                    "XDG_DATA_DIRS=" + (dir_ / "share"),
                                    "HOME=" + (dir_ / "home"),
                                    "XDG_RUNTIME_DIR=" + (dir_ / "run"),
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "run/no-bus"),
                                    "LANG=C.UTF-8",
                                    "no_proxy=*",
                                    "NO_PROXY=*"};
    for (const char* pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(pass)) env.push_back(std::string(pass) + "=" + value);
    }
    for (const std::string& item : options.environment) {
      const std::string name = item.substr(0, item.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      env.push_back(item);
    }
    const std::string executable =
        options.executable.empty() ? bundle + "/Contents/MacOS/wrapper" : options.executable;
    std::vector<std::string> argv = {options.argv0.empty() ? executable : options.argv0};
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return Spawn(executable, argv, env, options);
  }

 private:
  static RunResult Spawn(const std::string& executable, std::vector<std::string> argv,
                         std::vector<std::string> env, const RunOptions& options) {
    RunResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    std::vector<char*> args, envp;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(pipeFds[1], STDOUT_FILENO);
      dup2(pipeFds[1], STDERR_FILENO);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
      if (options.beforeExec && !options.beforeExec()) _exit(126);
      execve(executable.c_str(), args.data(), envp.data());
      _exit(127);
    }
    close(pipeFds[1]);
    result.pid = pid;
    bool watching = static_cast<bool>(options.whileRunning);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    // Read until every holder of the pipe (the wrapper and any child it left running) is gone.
    for (;;) {
      if (watching && options.whileRunning(pid)) watching = false;
      if (std::chrono::steady_clock::now() > deadline) {
        result.timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      pollfd p{pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[65536];
      const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      result.output.append(chunk, static_cast<std::size_t>(got));
      if (options.killAfterLines > 0 &&
          std::count(result.output.begin(), result.output.end(), '\n') >= options.killAfterLines) {
        kill(pid, SIGKILL);
      }
    }
    close(pipeFds[0]);
    int raw = 0;
    if (waitpid(pid, &raw, 0) == pid && WIFEXITED(raw) && !result.timedOut) {
      result.status = WEXITSTATUS(raw);
    }
    return result;
  }

  TempDir dir_{"/tmp", "wrapper-process-test"};
  std::string path_;
};

// ---- Reading what a run left ------------------------------------------------------------------

// The log files of the master folder, oldest first (their names sort by time).
inline std::vector<std::string> LogFiles(const std::string& master) {
  std::vector<std::string> logs;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(master + "/logs", code)) {
    const std::string name = entry.path().filename();
    if (name.rfind("Wrapper-", 0) == 0 && name.ends_with(".log")) logs.push_back(entry.path());
  }
  std::sort(logs.begin(), logs.end());
  return logs;
}

inline std::string NewestLog(const std::string& master) {
  std::vector<std::string> logs = LogFiles(master);
  return logs.empty() ? std::string() : ReadFile(logs.back());
}

// The texts of the lines "[standin] <prefix>..." with the prefix cut off, in order.
inline std::vector<std::string> Reported(const std::string& output, std::string_view prefix,
                                         std::string_view tag = "[standin] ") {
  std::vector<std::string> found;
  std::istringstream in(output);
  const std::string start = std::string(tag) + std::string(prefix);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(start);
    if (at != std::string::npos) found.push_back(line.substr(at + start.size()));
  }
  return found;
}

using Property = std::pair<std::string, std::string>;

// The launch properties as the stand-in updater received them, in order.
inline std::vector<Property> ReportedProperties(const std::string& output) {
  std::vector<Property> properties;
  for (const std::string& line : Reported(output, "prop ")) {
    const std::size_t eq = line.find('=');
    properties.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
  }
  return properties;
}

inline bool Launched(const RunResult& run) { return !Reported(run.output, "done").empty(); }

inline std::string Canonical(const std::string& path);

// The runtimes the Java programs report ("java.home=" lines of the tag), canonical.
inline std::vector<std::string> ReportedJavaHomes(const std::string& output,
                                                  std::string_view tag = "[standin] ") {
  std::vector<std::string> homes = Reported(output, "java.home=", tag);
  for (std::string& home : homes) home = Canonical(home);
  return homes;
}

// True when the texts occur in the text in this order (each after the end of the one before).
inline bool InOrder(const std::string& text, const std::vector<std::string>& parts,
                    std::string* missing = nullptr) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const std::size_t found = text.find(part, at);
    if (found == std::string::npos) {
      if (missing) *missing = part;
      return false;
    }
    at = found + part.size();
  }
  return true;
}

// The names in a folder that begin with a prefix.
inline std::vector<std::string> NamesStartingWith(const std::string& folder,
                                                  std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code code;
  for (const auto& entry : fs::directory_iterator(folder, code)) {
    const std::string name = entry.path().filename();
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline bool IsExecutable(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && (info.st_mode & 0111) == 0111;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

inline std::string Canonical(const std::string& path) {
  std::error_code code;
  fs::path canonical = fs::canonical(path, code);
  return code ? std::string("<missing:") + path + ">" : canonical.string();
}

}  // namespace wrapper_test
