// bench_install: the built wrapper as a user starts it, against the system's tools doing the same
// work, whole processes side by side in one run.
//
//   Install/...  an offline installer (the stand-in updater of tests/wrapper, a copy of the JDK
//                as its runtime entry, the stand-in application) started for the first time:
//                EXTRACT, prepare-only so that nothing launches, into a fresh XDG_DATA_HOME,
//                against `xz -dc X.tar.xz | tar -x` of the same three payloads as tar.xz files.
//                Target: wall time <= 0.35 x (the stages decode on every core and hash beside
//                the writer); peak RSS <= 320 MiB (the decoder threads' memory budget and the
//                rings; xz -dc's own is shown beside it).
//   Run/...      everything installed: the RUN path (no extraction, the updater's main class
//                in-process prints its launch properties and exits) against `java -cp` of the
//                same class on the same installed runtime. Target: <= 1.10 x.
//   Record/...   the cost of the version folders' records on the RUN path: CheckVersionRecord of
//                the installed runtime (the JDK copy) in this process, and RUN starts with the
//                records against RUN starts with the records moved aside (the older checks of an
//                installation without records). Target: <= 2 ms added per start.
//
// Preparing packs the JDK copy with the bundle builder and with tar | xz at preset 6 (xz on one
// thread): a few minutes, kept in <build>/bench_install_data for later runs (delete it to start
// over, e.g. after a change of the builder). The installer around it is made afresh on every run
// from the wrapper as built. Needs the wrapper test fixtures (target wrapper_test_fixtures).
// Usage: bench_install [--jdk=PATH] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_pairs.h"
#include "bench/bench_tree.h"
#include "support/version_record.h"
#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"
#include "tools/test_bundles.h"

namespace {

namespace fs = std::filesystem;

const std::string kWrapper = BENCH_WRAPPER_EXE;
const std::string kFixtures = std::string(BENCH_BUILD_DIR) + "/tests/wrapper/fixtures";
constexpr const char* kAppName = "BenchApp";
constexpr const char* kJreName = "BenchJRE";
constexpr const char* kPayloads[] = {"gu", "jre", "app"};

struct Paths {
  std::string work = std::string(BENCH_BUILD_DIR) + "/bench_install_data";
  std::string jdk = work + "/jdk";
  std::string bundle = work + "/BenchApp.app";
  std::string runtimeArchive = work + "/runtime.p2.l2";
  std::string key = work + "/private.der";
  std::string ready = work + "/ready";
  std::string data = work + "/data";  // XDG_DATA_HOME of the wrapper runs
  std::string dest = work + "/dest";  // where the tar pipelines extract
  std::string master() const { return data + "/Brindlex-" + kAppName; }
  // The installed runtime and updater folders.
  std::string runtime() const {
    return master() + "/Brindlex-" + kJreName + "-" +
           std::string(bundlekit::kOfflineRuntimeVersion) + "-complete";
  }
  std::string updater() const {
    return master() + "/Brindlex-Brindlex-" + std::string(bundlekit::kOfflineUpdaterVersion) +
           "-complete";
  }
  std::string tarXz(const char* payload) const { return work + "/" + payload + ".tar.xz"; }
  std::string payloadTree(const char* payload) const {
    if (std::string(payload) == "jre") return jdk;
    return kFixtures + "/" + payload;
  }
};

bool Fail(const std::string& what) {
  std::fprintf(stderr, "bench_install: %s\n", what.c_str());
  return false;
}

// ---- Preparation ----

// The slow part, kept between runs: the JDK copy packed by the bundle builder (the runtime
// archive) and by tar | xz.
bool PreparePayloads(const Paths& p, const std::string& jdk) {
  if (fs::exists(p.ready)) return true;
  fs::remove_all(p.work);
  fs::create_directories(p.work);
  // A key of the bench's own: the test fixtures (and their key) are made again with each build.
  std::string error;
  std::optional<bundlekit::KeyPair> keys = bundlekit::GenerateKeyPair(4096, &error);
  if (!keys || !bundlekit::WriteFileAtomically(p.key, keys->privateKeyDer, 0600, &error)) {
    return Fail("key: " + error);
  }
  const bundlekit::Bytes& key = keys->privateKeyDer;
  std::fprintf(stderr, "bench_install: copying %s (links followed)...\n", jdk.c_str());
  const uintmax_t bytes = CopyFollowingLinks(jdk, p.jdk);
  std::fprintf(stderr, "bench_install: runtime of %.1f MB\n", bytes / 1e6);

  // The tar.xz files are made by the system's tools while the builder packs in this process.
  std::fprintf(stderr,
               "bench_install: packing with the builder and with tar | xz -6 (minutes)...\n");
  std::vector<pid_t> packers;
  for (const char* payload : kPayloads) {
    const std::string tar = p.work + "/" + payload + ".tar";
    if (Reap(Spawn({"tar", "-cf", tar, "-C", p.payloadTree(payload), "."})).status != 0) {
      return Fail("tar failed");
    }
    packers.push_back(Spawn({"xz", "-z", "-6", "-T1", "-f", tar}));
  }
  const bool packed = bundlekit::WriteRuntimeArchive(p.jdk, key, bundlekit::Compression::kXz, 6,
                                                     p.runtimeArchive, {}, &error);
  bool tarsOk = true;
  for (pid_t packer : packers) tarsOk = Reap(packer).status == 0 && tarsOk;
  if (!packed) return Fail("runtime archive: " + error);
  if (!tarsOk) return Fail("xz failed");
  std::ofstream(p.ready) << "ok\n";
  return true;
}

// The installer, made afresh on every run around the wrapper as built now.
bool Prepare(const Paths& p, const std::string& jdk) {
  if (kWrapper.empty()) return Fail("this build has no wrapper");
  if (!fs::exists(kFixtures + "/runtime.p2.l2")) {
    return Fail("build the wrapper test fixtures first (target wrapper_test_fixtures)");
  }
  if (!PreparePayloads(p, jdk)) return false;
  std::optional<bundlekit::Bytes> key = bundlekit::ReadWholeFile(p.key);
  if (!key) return Fail("no key in " + p.work);
  bundlekit::InstallerBundle b = bundlekit::OfflineBundle({
      .wrapperExecutable = kWrapper,
      .privateKeyDer = *key,
      .updaterFolder = kFixtures + "/gu",
      .runtimeArchive = p.runtimeArchive,
      .applicationFolder = kFixtures + "/app",
      .appName = kAppName,
      .jreName = kJreName,
  });
  b.preset = 6;
  fs::remove_all(p.bundle);
  std::string error;
  if (!bundlekit::WriteInstallerBundle(b, p.bundle, &error)) return Fail("bundle: " + error);
  return true;
}

// ---- The runs ----

std::vector<std::string> WrapperArgv(const Paths& p, bool prepareOnly) {
  std::vector<std::string> argv = {p.bundle + "/Contents/MacOS/wrapper"};
  if (prepareOnly) argv.emplace_back("BXPREPARE_FOR_LAUNCH_ONLY");
  return argv;
}

// A first start: nothing installed.
bool RunFirstInstall(const Paths& p) {
  fs::remove_all(p.data);
  fs::create_directories(p.data);
  return TimeProcess(WrapperArgv(p, true)) >= 0;
}

// The three pipelines, one after the other, into a fresh folder each.
bool RunTarPipelines(const Paths& p) {
  fs::remove_all(p.dest);
  for (const char* payload : kPayloads) {
    const std::string dest = p.dest + "/" + payload;
    fs::create_directories(dest);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    pid_t xz = Spawn({"xz", "-dc", p.tarXz(payload)}, -1, pipeFds[1]);
    pid_t tar = Spawn({"tar", "-x", "-f", "-", "-C", dest}, pipeFds[0], -1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const bool xzOk = Reap(xz).status == 0;
    if (Reap(tar).status != 0 || !xzOk) return false;
  }
  return true;
}

struct Figures {
  PairTimes install, run;           // first: the wrapper; second: the tar pipelines, java -cp
  PairTimes records;                // RUN with the records, without them
  std::vector<double> recordCheck;  // seconds of one CheckVersionRecord of the runtime
  bool failed = false;
} figures;

// One iteration = one run of each, in alternating order.
void Alternate(benchmark::State& state, PairTimes& times, const TimedRun& wrapper,
               const TimedRun& other) {
  if (!TimeAlternately(state, wrapper, other, times)) {
    figures.failed = true;
    return;
  }
  state.counters["wrapper_median_s"] = Median(times.first);
  state.counters["other_median_s"] = Median(times.second);
  state.counters["ratio_median"] = Median(times.first) / Median(times.second);
}

void BM_FirstInstall(benchmark::State& state, const Paths* p) {
  Alternate(state, figures.install, Timed([p] { return RunFirstInstall(*p); }),
            Timed([p] { return RunTarPipelines(*p); }));
}

std::string NewestLaunchProperties(const std::string& folder);

// Installs afresh, runs the installed wrapper once (which leaves a launch properties file for
// `java -cp` to read), then alternates the two.
void BM_RunInstalled(benchmark::State& state, const Paths* p) {
  const std::string plain = p->runtime();
  const std::string gu = p->updater();
  const std::vector<std::string> wrapper = WrapperArgv(*p, false);
  if (!RunFirstInstall(*p) || TimeProcess(wrapper) < 0) {
    figures.failed = true;
    state.SkipWithError("the installed wrapper did not run");
    return;
  }
  const std::vector<std::string> java = {plain + "/bin/java", "-cp", gu + "/classes", "standin.Gu",
                                         NewestLaunchProperties(gu)};
  Alternate(
      state, figures.run, [&wrapper] { return TimeProcess(wrapper); },
      [&java] { return TimeProcess(java); });
}

// The version folders of the master folder that hold a record.
std::vector<std::string> RecordedFolders(const Paths& p) {
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(p.master())) {
    if (fs::exists(entry.path() / kVersionRecordName)) folders.push_back(entry.path());
  }
  return folders;
}

// Puts the records in place or moves them aside (a name the check does not read).
bool PlaceRecords(const std::vector<std::string>& folders, bool inPlace) {
  const std::string aside = std::string(kVersionRecordName) + ".bench-aside";
  std::error_code ec;
  for (const std::string& folder : folders) {
    const fs::path record = fs::path(folder) / kVersionRecordName;
    const fs::path moved = fs::path(folder) / aside;
    if (inPlace ? fs::exists(moved) : fs::exists(record)) {
      fs::rename(inPlace ? moved : record, inPlace ? record : moved, ec);
      if (ec) return false;
    }
  }
  return true;
}

// CheckVersionRecord of the installed runtime, the largest folder a start checks.
void BM_CheckRuntimeRecord(benchmark::State& state, const Paths* p) {
  if (!RunFirstInstall(*p) || CheckVersionRecord(p->runtime()) != RecordCheck::kMatches) {
    figures.failed = true;
    state.SkipWithError("the installed runtime has no matching record");
    return;
  }
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(CheckVersionRecord(p->runtime()));
    figures.recordCheck.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["median_ms"] = Median(figures.recordCheck) * 1e3;
}

// RUN starts of one installation, alternately with its records and with them moved aside.
void BM_RunWithAndWithoutRecords(benchmark::State& state, const Paths* p) {
  const std::vector<std::string> wrapper = WrapperArgv(*p, false);
  if (!RunFirstInstall(*p) || TimeProcess(wrapper) < 0) {
    figures.failed = true;
    state.SkipWithError("the installed wrapper did not run");
    return;
  }
  const std::vector<std::string> folders = RecordedFolders(*p);
  if (folders.size() != 3) {
    figures.failed = true;
    state.SkipWithError("expected records in the updater, runtime and application folders");
    return;
  }
  auto startWith = [&](bool records) -> TimedRun {
    return [&, records] { return PlaceRecords(folders, records) ? TimeProcess(wrapper) : -1.0; };
  };
  Alternate(state, figures.records, startWith(true), startWith(false));
  (void)PlaceRecords(folders, true);
}

// The peak RSS of the process itself, without the children it waits for (wait4 adds those: the
// wrapper's -Xshare:dump child is a JVM): its VmHWM, read every few milliseconds until it ends.
// -1 when it failed.
long OwnPeakRssKiB(const std::vector<std::string>& argv) {
  const int quiet = DevNull();
  SpawnOptions options;
  options.standardOutput = quiet;
  options.errorToOutput = true;
  pid_t pid = -1;
  const int error = SpawnWithOptions(argv, &pid, options);
  close(quiet);
  if (error != 0) return -1;
  long peak = 0;
  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("VmHWM:", 0) == 0) peak = std::max(peak, std::atol(line.c_str() + 6));
    }
    int raw = 0;
    const pid_t done = waitpid(pid, &raw, WNOHANG);
    if (done == pid) return WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? peak : -1;
    if (done < 0) return -1;
    usleep(2000);
  }
}

uintmax_t TreeBytes(const std::string& folder) {
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) bytes += e.file_size();
  }
  return bytes;
}

std::string NewestLaunchProperties(const std::string& folder) {
  std::string newest;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.rfind("BXLaunchProperties-", 0) == 0 && entry.path().string() > newest) {
      newest = entry.path();
    }
  }
  return newest;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == kRssFlag) return RssOfMain(argc, argv);
  std::vector<char*> rest;
  const std::string jdk = TakeJdkOption(argc, argv, rest);
  int restCount = static_cast<int>(rest.size());
  static const Paths paths;
  if (!Prepare(paths, jdk)) return 1;

  // The wrapper runs in a world of the bench's own: no display, no session bus, no real home.
  setenv("XDG_DATA_HOME", paths.data.c_str(), 1);
  setenv("HOME", paths.work.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + paths.work + "/no-bus").c_str(), 1);
  unsetenv("DISPLAY");

  // Memory first (this also warms the page cache): the wrapper's first start against xz's own
  // decoder on the largest payload.
  fs::remove_all(paths.data);
  fs::create_directories(paths.data);
  const long wrapperWithChildrenRss = PeakRssKiB(WrapperArgv(paths, true), paths.work + "/rss");
  fs::remove_all(paths.data);
  fs::create_directories(paths.data);
  const long wrapperRss = OwnPeakRssKiB(WrapperArgv(paths, true));
  const long xzRss = PeakRssKiB({"xz", "-dc", paths.tarXz("jre")}, paths.work + "/rss");
  if (wrapperRss < 0 || wrapperWithChildrenRss < 0 || xzRss < 0) {
    Fail("a memory run failed");
    return 1;
  }
  const std::string plain = paths.runtime();
  const std::string gu = paths.updater();
  if (!fs::exists(plain + "/bin/java") || !fs::exists(gu + "/BrindlexLaunch")) {
    Fail("the wrapper did not install the runtime and the updater");
    return 1;
  }
  std::printf("runtime payload %.1f MB unpacked; installer %.1f MB, jre.tar.xz %.1f MB\n",
              TreeBytes(paths.jdk) / 1e6,
              fs::file_size(paths.bundle + "/Contents/MacOS/wrapper") / 1e6,
              fs::file_size(paths.tarXz("jre")) / 1e6);

  benchmark::RegisterBenchmark("Install/wrapper_first_start_vs_xz_dc_pipe_tar_x", BM_FirstInstall,
                               &paths)
      ->Iterations(5)
      ->Unit(benchmark::kSecond);

  benchmark::RegisterBenchmark("Run/wrapper_installed_vs_java_cp", BM_RunInstalled, &paths)
      ->Iterations(40)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Record/check_version_record_of_the_runtime", BM_CheckRuntimeRecord,
                               &paths)
      ->Iterations(200)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Record/run_with_records_vs_without", BM_RunWithAndWithoutRecords,
                               &paths)
      ->Iterations(40)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.failed) return 1;

  auto report = [](const char* what, const std::vector<double>& ours,
                   const std::vector<double>& theirs, const char* other, double target) {
    if (ours.empty() || theirs.empty()) return;
    const double ratio = Median(ours) / Median(theirs);
    std::printf("%s (median of %zu): wrapper %.3f s, %s %.3f s, ratio %.3f (target <= %.2f): %s\n",
                what, ours.size(), Median(ours), other, Median(theirs), ratio, target,
                ratio <= target ? "met" : "MISSED");
  };
  std::printf("\n");
  report("first start, EXTRACT", figures.install.first, figures.install.second, "xz -dc | tar -x",
         0.35);
  report("installed, RUN", figures.run.first, figures.run.second, "java -cp", 1.10);
  if (!figures.recordCheck.empty() && !figures.records.first.empty()) {
    // The verdict rests on the check itself: a difference of whole starts of a third of a
    // second is within what the machine's load moves them, and is shown beside it.
    const double check = Median(figures.recordCheck) * 1e3;
    std::printf(
        "records: CheckVersionRecord of the runtime median %.3f ms (of %zu, target <= 2 ms): %s; "
        "RUN with records %.3f s, without %.3f s (median of %zu, %+.2f ms)\n",
        check, figures.recordCheck.size(), check <= 2.0 ? "met" : "MISSED",
        Median(figures.records.first), Median(figures.records.second), figures.records.first.size(),
        (Median(figures.records.first) - Median(figures.records.second)) * 1e3);
  }
  constexpr long limit = 320L * 1024;
  std::printf(
      "peak RSS of the first start: wrapper %.1f MiB (%.1f MiB with the -Xshare:dump "
      "child it waits for), xz -dc %.1f MiB, limit %.1f MiB: %s\n",
      wrapperRss / 1024.0, wrapperWithChildrenRss / 1024.0, xzRss / 1024.0, limit / 1024.0,
      wrapperRss <= limit ? "met" : "MISSED");
  return 0;
}
