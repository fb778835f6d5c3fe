// The launcher's process. The main thread reads the command line and the tail, resolves the
// private runtime, starts the launch thread and then only serves the main loop; the launch thread
// waits until the loop serves, runs the main class in-process (JNILaunch) and ends the process
// with the launch's result. The launch state is complete before the launch thread starts and is
// only read after that.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "launcher/launcher_args.h"
#include "ui/app_menu.h"

struct LauncherLaunch {
  LauncherArgs args;
  std::string runtimePath;  // the runtime's plain folder: <master>/Brindlex-<jre>-<v>-complete
  std::optional<int> startSignal;  // launch/start_signal.h: sent right before main runs
};

// The standard menu retitled with the main bundle's display name ("CFBundleName", else the
// bundle folder's name, else the process name).
AppMenu LoadDefaultAppMenu();

// The launch thread's body: without a main class prints "[ERROR] No class specified.
// Exiting..." and ends the process with status 1; otherwise ends it with JNILaunch's result.
[[noreturn]] void LaunchThread(const LauncherLaunch& launch);
// Starts LaunchThread detached; it begins once the main loop serves its first work.
void StartLaunchThread(std::shared_ptr<const LauncherLaunch> launch);
// Serves the main loop on the calling thread. Should the loop ever return, the thread ends on
// its own (pthread_exit), so the process still ends with the launch thread's status.
[[noreturn]] void RunLauncherMainLoop();

// The whole entry: returns only by ending the process.
[[noreturn]] void LauncherMain(int argc, char** argv);
