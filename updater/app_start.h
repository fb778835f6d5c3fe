// Starting the installed application: which version folder, the command of its launcher, and
// the start itself with the launcher's start signal (launch/start_signal.h), falling back to an
// older whole version when the chosen one never reaches its main method. Updater main thread.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "updater/launch_properties.h"

// How a version of the application is started: from its version folder's launch file
// "BrindlexLaunch" (written by the bundle builder with every application version), else from
// the launch properties the bundle builder put into the installer ("app_main_class",
// "app_classpath", repeated "app_java_option").
struct AppLaunch {
  std::string mainClass;
  std::vector<std::string> classPath;  // relative to the version folder
  std::vector<std::string> jvmOptions;
  std::vector<std::string> extraArgs;  // before the wrapper's arguments
};
std::optional<AppLaunch> ReadAppLaunch(const std::string& versionFolder,
                                       const LaunchProperties& properties);

// The launcher's argument vector: the launcher, the JVM options, the URL request as the system
// property "brindlex.url_req" (when there is one), "-cp" and the class path joined to the
// folder, the main class, the extra arguments, then `args`.
std::vector<std::string> AppCommand(const std::string& versionFolder, const std::string& appName,
                                    const AppLaunch& launch, const std::string& urlRequest,
                                    const std::vector<std::string>& args);

// The order in which versions are tried: the newest first, except that versions that failed
// to start come after every other one.
std::vector<int64_t> StartOrder(const std::vector<int64_t>& versions,
                                const std::vector<int64_t>& failed);

enum class StartOutcome {
  kStarted,      // main was reached (or the launcher ended with 0 without saying so)
  kDidNotStart,  // the launcher ended before main with a failure status, or could not run
};

struct StartedApp {
  StartOutcome outcome = StartOutcome::kDidNotStart;
  pid_t pid = -1;      // the launcher, still to be waited for when started (else -1)
  int exitStatus = 1;  // when it did not start: how it ended (127: could not run)
};

// Runs the command with the start signal and waits until main is reached, the launcher ends,
// or `window` passes (then taken as started: a launcher that does not send the signal).
StartedApp StartWithSignal(const std::vector<std::string>& command, int windowMillis);

// Waits for the started launcher; its exit status (128 + signal when killed).
int WaitForApp(pid_t pid, const std::function<void()>& reapOthers = {});
