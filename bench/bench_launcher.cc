// Start-up cost of the launcher: an installed application's main class that prints and exits,
// started by the built launcher (its tail, the master folder, the runtime picked there, the bundle
// loaded, the main loop, the JVM on the launch thread) against `java -cp DIR Main` of the same
// class on the same runtime: whole processes, spawned alternately, to their exit.
//
// The bench installs a master folder under a temporary XDG_DATA_HOME whose runtime folder links
// to the runtime's home, in the bundle shape the wrapper leaves. Run: bench_launcher
// [--benchmark_...]; BENCH_JAVA_HOME picks the runtime (default: the JDK 17 home).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_pairs.h"
#include "support/test_util.h"
#include "tools/bundle_writer.h"

namespace {

namespace fs = std::filesystem;

const std::string kLauncher = std::string(BENCH_BUILD_DIR) + "/launcher/launcher";
const std::string kClasses = std::string(BENCH_BUILD_DIR) + "/tests/java/classes";
constexpr const char* kMainClass = "probe.Hello";

std::string JavaHome() {
  const char* home = std::getenv("BENCH_JAVA_HOME");
  return home && *home ? home : "/usr/lib/jvm/java-17-openjdk-amd64";
}

// The installed application: the launcher with its tail in Bench.app, and the master folder with
// Brindlex-Mac64JRE-1-complete (linking to the runtime home) and its .plugin bundle.
struct InstalledApp {
  TempDir root{"/tmp", "bench-launcher"};
  std::string launcher = root / "Bench.app/Contents/MacOS/Bench";
  std::string error;

  bool Install(const std::string& javaHome) {
    std::error_code failed;
    const std::string master = root / "data/Brindlex-Bench";
    const std::string plain = master + "/Brindlex-Mac64JRE-1-complete";
    fs::create_directories(plain + ".plugin/Contents/MacOS", failed);
    fs::create_directories(fs::path(launcher).parent_path(), failed);
    fs::create_directory_symlink(javaHome, plain, failed);
    fs::create_directory_symlink(plain, plain + ".plugin/Contents/Home", failed);
    fs::create_symlink("../Home/lib/server/libjvm.so", plain + ".plugin/Contents/MacOS/libjvm.so",
                       failed);
    if (failed) {
      error = failed.message();
      return false;
    }
    bundlekit::TailFields fields;
    fields.appName = "Bench";
    fields.installType = "perm_user";
    return bundlekit::WriteTail(fields, {}, true, kLauncher, launcher, &error);
  }
};

// One iteration = one `java` process and one launcher process, in alternating order.
void BM_MainClassStartup_LauncherVsJava(benchmark::State& state) {
  const std::string home = JavaHome();
  InstalledApp app;
  if (!app.Install(home)) {
    state.SkipWithError(("cannot install the application: " + app.error).c_str());
    return;
  }
  setenv("XDG_DATA_HOME", (app.root / "data").c_str(), 1);
  const std::vector<std::string> java = {home + "/bin/java", "-cp", kClasses, kMainClass};
  const std::vector<std::string> launcher = {app.launcher, "-cp", kClasses, kMainClass};
  // Warm the file cache for both, untimed.
  if (TimeProcess(java) < 0 || TimeProcess(launcher) < 0) {
    state.SkipWithError("cannot run java or the launcher (build launcher and java_test_fixtures)");
    return;
  }
  CompareProcesses(state, "launcher", launcher, "java", java);
}
BENCHMARK(BM_MainClassStartup_LauncherVsJava)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
