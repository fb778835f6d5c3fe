// The start of an installed application through the built-in updater against the same start
// through the demo updater (which reads the launch properties and starts the launcher itself):
// the time from the wrapper's start to the application's main (the application prints the
// moment on the same monotonic clock), with the update site up (nothing newer), down (nothing
// listens) and black-holed (a loopback port that accepts and never answers). Each pair runs
// alternately; the counters give the medians and their ratio.
//   bench_update [--benchmark_min_time=...]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/test_util.h"
// Defined ahead of the include below, so that the test server header sees the bench's source
// folder wherever it uses TEST_SOURCE_DIR.
#define TEST_SOURCE_DIR BENCH_SOURCE_DIR
#include "tests/http/test_server.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"

namespace {

namespace fs = std::filesystem;

const std::string kBuild = BENCH_BUILD_DIR;
const std::string kFixtures = kBuild + "/tests/wrapper/fixtures";

// CLOCK_MONOTONIC counts from one origin for all processes of a boot, so a moment printed by the
// application can be subtracted from one taken here. 12 s and 5 ns give 12000000005.
int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The two paths of one installation: the bundle whose wrapper is started, and the folder its
// starts get as XDG_DATA_HOME. Starts of the same Install therefore share what the first one left
// there.
struct Install {
  std::string bundle;
  std::string data;
};

// An offline installer of the test application with the given updater and update URL,
// installed by its first start into a data folder of its own.
std::optional<Install> MakeInstall(const std::string& root, const std::string& name,
                                   const std::string& updater, const std::string& url) {
  // The application folder is common to the installs under one root: the first call fills it,
  // later calls find it and go straight to their own updater.
  const std::string app = root + "/app";
  if (!fs::exists(app)) {
    fs::create_directories(app);
    fs::copy(kBuild + "/tests/updater/updtest-classes", app + "/classes",
             fs::copy_options::recursive);
    WriteFile(app + "/version.txt", "1\n");
    bundlekit::LaunchFile launch;
    launch.mainClass = "updtest.App";
    launch.appName = "Bench";
    launch.classpath = {"classes"};
    if (!bundlekit::WriteFileAtomically(app + "/BrindlexLaunch",
                                        *bundlekit::BuildLaunchFile(launch))) {
      return std::nullopt;
    }
  }
  // Each install works on its own copy of the updater folder, because the splash image is replaced
  // and lzma64 may be added. The build's folder stays as built for the next call.
  const std::string gu = root + "/" + name + "-gu";
  fs::copy(updater, gu, fs::copy_options::recursive);
  fs::copy_file(kFixtures + "/gu/nativesplash.png", gu + "/nativesplash.png",
                fs::copy_options::overwrite_existing);
  // An updater folder that lacks lzma64 gets a script with nothing but its interpreter line; one
  // that brings its own keeps it.
  if (!fs::exists(gu + "/lzma64")) WriteFile(gu + "/lzma64", "#!/bin/sh\n");
  bundlekit::InstallerBundle bundle;
  bundle.wrapperExecutable = kBuild + "/wrapper/wrapper";
  bundle.tail = {.appName = "Bench",
                 .appVersion = "1",
                 .jreVersion = "17",
                 .guVersion = "1",
                 .minSplashMs = "0",
                 .canOverrideSplash = "0",
                 .installType = "perm_user",
                 .updateUrl = url};
  bundle.params = {
      {"jre_name", "Mac64JRE"}, {"app_main_class", "updtest.App"}, {"app_classpath", "classes"}};
  bundle.privateKeyDer = *bundlekit::ReadWholeFile(kFixtures + "/private.der");
  bundle.updaterFolder = gu;
  bundle.runtimeArchive = kFixtures + "/runtime.p2.l2";
  bundle.applicationFolder = app;
  bundle.launcher.executable = kBuild + "/launcher/launcher";
  bundle.preset = 0;
  // For the name "up" these are up.app and up-data under the root, so installs with different
  // names never share state.
  Install install{root + "/" + name + ".app", root + "/" + name + "-data"};
  std::string error;
  if (!bundlekit::WriteInstallerBundle(bundle, install.bundle, &error)) {
    std::fprintf(stderr, "bench_update: %s\n", error.c_str());
    return std::nullopt;
  }
  return install;
}

// One start: seconds from the wrapper's start to the application's main, -1 on failure.
double StartToMain(const Install& install) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  SpawnOptions options;
  options.standardOutput = fds[1];
  options.errorToOutput = true;
  // The proxy variables keep requests to the loopback servers from going through a proxy set on
  // the machine. The bus address names no real socket and DISPLAY is empty, so a start depends on
  // neither a session bus nor a screen.
  options.environment = {"XDG_DATA_HOME=" + install.data, "no_proxy=*", "NO_PROXY=*",
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "DISPLAY="};
  pid_t pid = -1;
  // Read before the spawn, so the cost of creating the wrapper process is part of the figure.
  const int64_t start = MonotonicNanos();
  const int rc = SpawnWithOptions({install.bundle + "/Contents/MacOS/wrapper"}, &pid, options);
  // The bench's own write end has to go before the loop below: while it is open, read would never
  // report the end of the output.
  close(fds[1]);
  std::string output;
  char chunk[65536];
  // Reads until the last process holding the write end has closed it, which includes processes
  // that inherited it from the wrapper. Draining before the wait also keeps a child from blocking
  // on a full pipe. A failed spawn skips the loop.
  for (ssize_t got; rc == 0 && (got = read(fds[0], chunk, sizeof chunk)) > 0;) {
    output.append(chunk, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  if (rc != 0 || WaitProcess(pid) != 0) return -1;
  const std::string key = "[updtest] main_nanos=";
  const std::size_t at = output.find(key);
  if (at == std::string::npos) return -1;
  // stoll stops at the first character that is not a digit, so output after the number does no
  // harm.
  const int64_t main = std::stoll(output.substr(at + key.size()));
  // The end point is the printed moment, not the exit, so the application's run and shutdown are
  // not counted. A start at 5000000000 and a main at 5250000000 give 0.25.
  return static_cast<double>(main - start) / 1e9;
}

// Sorts its own copy, leaving the caller's order alone. For an even count it takes the upper of
// the two middle values: with 20 runs, values[10], the eleventh smallest.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Both installs must have been started once before this runs, or the first sample would include
// the installation. They are held by pointer and have to outlive the run. A failed start ends the
// benchmark before any counter is set.
void BM_StartToMain(benchmark::State& state, const Install* demo, const Install* updater) {
  std::vector<double> demoTimes, updaterTimes;
  bool demoFirst = true;
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      // While demoFirst is true, turn 0 runs the demo and turn 1 the updater; after the flip
      // below, turn 0 gives false == true for the next iteration's demo, so the updater leads.
      const bool runDemo = (turn == 0) == demoFirst;
      const double seconds = StartToMain(runDemo ? *demo : *updater);
      if (seconds < 0) {
        state.SkipWithError("a start failed");
        return;
      }
      (runDemo ? demoTimes : updaterTimes).push_back(seconds);
    }
    demoFirst = !demoFirst;
  }
  state.counters["demo_median_ms"] = Median(demoTimes) * 1000;
  state.counters["updater_median_ms"] = Median(updaterTimes) * 1000;
  // Below 1 the built-in updater is quicker: 600 ms against 800 ms gives 0.75.
  state.counters["ratio"] = Median(updaterTimes) / Median(demoTimes);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TempDir root("/tmp", "bench-update");
  fs::create_directories(root.path() + "/www/site");
  // The site offers version 1 of both: every check finds nothing newer.
  WriteFile(root.path() + "/www/site/Brindlex-Bench-version.txt", "1\n");
  WriteFile(root.path() + "/www/site/Brindlex-Brindlex-version.txt", "1\n");
  TestHTTPServer server(root.path() + "/www");
  // Nothing calls accept on this socket. The kernel completes connections from the listen queue by
  // itself, so a client connects, sends its request and waits for a reply that never comes.
  int hole = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is left at zero, so bind picks a free one and getsockname reads back which.
  if (bind(hole, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(hole, 64) != 0 ||
      getsockname(hole, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("bench_update: a listening socket on 127.0.0.1");
    return 1;
  }
  const std::string holeURL = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // Binding finds a free port that is then released without ever listening, so a connection to it
  // is refused at once. The hole is still bound here, which keeps the two ports distinct.
  int closed = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in closedAddress{};
  closedAddress.sin_family = AF_INET;
  closedAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t closedSize = sizeof closedAddress;
  if (bind(closed, reinterpret_cast<sockaddr*>(&closedAddress), closedSize) != 0 ||
      getsockname(closed, reinterpret_cast<sockaddr*>(&closedAddress), &closedSize) != 0) {
    std::perror("bench_update: a port on 127.0.0.1");
    return 1;
  }
  const std::string downURL =
      "http://127.0.0.1:" + std::to_string(ntohs(closedAddress.sin_port)) + "/";
  close(closed);

  // The demo install is the baseline of all three pairs and always points at the running site;
  // only the updater's URL changes between them.
  std::optional<Install> demo =
      MakeInstall(root.path(), "demo", kBuild + "/demo/gu", server.url("/files/site/"));
  std::optional<Install> up =
      MakeInstall(root.path(), "up", kBuild + "/updater/gu", server.url("/files/site/"));
  std::optional<Install> down = MakeInstall(root.path(), "down", kBuild + "/updater/gu", downURL);
  std::optional<Install> holed = MakeInstall(root.path(), "holed", kBuild + "/updater/gu", holeURL);
  if (!demo || !up || !down || !holed) return 1;
  // These starts are untimed, and a failure here stops the bench before anything is measured.
  for (const Install* install : {&*demo, &*up, &*down, &*holed}) {
    if (StartToMain(*install) < 0) {  // the first start installs
      std::fprintf(stderr, "bench_update: the first start of %s failed\n", install->bundle.c_str());
      return 1;
    }
  }
  benchmark::RegisterBenchmark("StartToMain/site_up", BM_StartToMain, &*demo, &*up)
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StartToMain/site_down", BM_StartToMain, &*demo, &*down)
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("StartToMain/site_black_holed", BM_StartToMain, &*demo, &*holed)
      ->Iterations(20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  // Open until the benchmarks are done: closed earlier, the port would refuse connections instead
  // of leaving them waiting.
  close(hole);
  return 0;
}
