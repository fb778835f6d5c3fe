// The launcher's entry, its launch thread and its main loop.
#include "launcher/launcher_entry.h"

#include <pthread.h>

#include <cstdio>
#include <latch>
#include <thread>

#include "launch/jni_launch.h"
#include "launch/start_signal.h"
#include "launcher/launcher_runtime.h"
#include "launcher/launcher_tail.h"
#include "platform/main_loop.h"
#include "stream/records.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/threads.h"
#include "ui/bundle_identity.h"

namespace {

[[noreturn]] void EndProcess(int status) {
  std::fflush(nullptr);
  ExitWithStatus(status);
}

}  // namespace

AppMenu LoadDefaultAppMenu() { return MakeDefaultAppMenu(MainBundleName()); }

void LaunchThread(const LauncherLaunch& launch) {
  const LauncherArgs& args = launch.args;
  if (!args.mainClass) {
    std::printf("[ERROR] No class specified. Exiting...\n");
    EndProcess(1);
  }
  const std::optional<int> signal = launch.startSignal;
  // As java ends: 1 also when main ended by an uncaught exception.
  EndProcess(JavaExitStatus(JNILaunch(*args.mainClass, launch.runtimePath, args.jvmOptions,
                                      args.classPath, args.appArgs, [signal] {
                                        if (signal) SendStartSignal(*signal);
                                      })));
}

void StartLaunchThread(std::shared_ptr<const LauncherLaunch> launch) {
  // The Java program starts only once the main loop serves, as it would find a running
  // application object on a desktop that has one.
  auto loopServes = std::make_shared<std::latch>(1);
  PostToMainThread([loopServes] {
    Log("[Launcher] Main loop running\n");
    loopServes->count_down();
  });
  StartThreadOrExit("launch", [launch = std::move(launch), loopServes] {
    loopServes->wait();
    LaunchThread(*launch);
  }).detach();
}

void RunLauncherMainLoop() {
  RunMainLoop();
  // Returning from main would end the process with 0 while the Java program still runs.
  Log("[Launcher] Main loop ended; the launch thread ends the process\n");
  pthread_exit(nullptr);
}

void LauncherMain(int argc, char** argv) {
  const std::array<uint8_t, 128> tailMarker = MakeTailMarker();
  auto launch = std::make_shared<LauncherLaunch>();
  // Taken before any thread starts: it changes the environment.
  launch->startSignal = TakeStartSignal();
  launch->args = ParseLauncherArgs(argc, argv);
  Log("----- Starting Launcher -----\n");
  for (int i = 0; i < argc; ++i) Log("[Launcher]\t Arg[%d]=%s\n", i, argv[i]);
  if (argc < 1) {
    Log("[Launcher] ************************* No executable path in the argument vector\n");
    EndProcess(1);
  }
  if (!launch->args.error.empty()) {
    Log("[Launcher] ************************* %s\n", launch->args.error.c_str());
    EndProcess(1);
  }

  const std::optional<TailFields> tail = ReadLauncherTail(argv[0], tailMarker);
  if (!tail) EndProcess(1);
  const std::string masterFolder =
      MakeMasterFolderPath(GetSharedDir(tail->installType), tail->appName);
  Log("[Launcher] Master folder is %s\n", masterFolder.c_str());
  const std::string jreName = LauncherJreName(masterFolder);
  Log("[Launcher] JRE name is is %s\n", jreName.c_str());
  const std::optional<std::string> runtimePath = LocateLauncherRuntime(masterFolder, jreName);
  if (!runtimePath) EndProcess(1);
  launch->runtimePath = *runtimePath;
  BundleLoader(launch->runtimePath + ".plugin");

  // Linux has no application object: the main loop below stands in for it.
  Log("[Launcher] About to create NSApplication");
  Log("[Launcher] Created NSApplication");
  StartLaunchThread(std::move(launch));
  Log("[Launcher] About to cload OSX UI NIB");
  // Kept for the life of the process, as the menu bar would be.
  static const AppMenu menu = LoadDefaultAppMenu();
  (void)menu;
  RunLauncherMainLoop();
}
