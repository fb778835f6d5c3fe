// bench_extract: extracting a large real tree through the wrapper's chain (a FileReader feeding
// StartArchiveExtractor: UnLZMAer, UnArchiver with the mixed hash and the signature check, a
// public key loaded) against `xz -dc tree.tar.xz | tar -x` of the same tree, both as child
// processes, side by side in one run; and the peak memory of the chain against `xz -dc` alone.
//
// The tree is a copy of a JDK with links followed (at least 200 MB; other real files are added
// when it is smaller), packed and signed by the bundle builder, compressed with xz preset 6; the
// tar.xz uses the same preset, one thread, one block. Preparing takes a few minutes and is kept
// in <build>/bench_extract_data for later runs (delete it to start over).
//
// Targets: chain wall time <= 1.10 x the tar pipeline's; chain peak RSS <= xz -dc's + 16 MiB.
// Usage: bench_extract [--jdk=PATH] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/extractor_chain.h"
#include "archive/signature.h"
#include "bench/bench_process.h"
#include "bench/bench_tree.h"
#include "stream/records.h"
#include "tools/bundle_writer.h"


namespace {

namespace fs = std::filesystem;

constexpr uintmax_t kMinimumTreeBytes = 200ull * 1024 * 1024;
constexpr const char* kChildFlag = "--extract-child";

struct Paths {
  std::string work, tree, archive, tarXz, publicKey, dest, ready;
};

Paths MakePaths() {
  Paths p;
  p.work = std::string(BENCH_BUILD_DIR) + "/bench_extract_data";
  p.tree = p.work + "/tree";
  p.archive = p.work + "/tree.bxa.xz";
  p.tarXz = p.work + "/tree.tar.xz";
  p.publicKey = p.work + "/public.der";
  p.dest = p.work + "/dest";
  p.ready = p.work + "/ready";
  return p;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- Preparation ----

bool Prepare(const Paths& p, const std::string& jdk) {
  if (fs::exists(p.ready)) return true;
  fs::remove_all(p.work);
  fs::create_directories(p.work);
  std::fprintf(stderr, "bench_extract: copying %s (links followed)...\n", jdk.c_str());
  uintmax_t bytes = CopyFollowingLinks(jdk, p.tree + "/jdk");
  // Not enough: add more real files of the system.
  for (const char* extra : {"/usr/lib/jvm", "/usr/share", "/usr/lib/x86_64-linux-gnu"}) {
    if (bytes >= kMinimumTreeBytes) break;
    bytes += CopyFollowingLinks(extra, p.tree + "/extra" + extra);
  }
  std::fprintf(stderr, "bench_extract: tree of %.1f MB\n", bytes / 1e6);

  std::string error;
  auto keys = bundlekit::GenerateKeyPair(4096, &error);
  if (!keys) {
    std::fprintf(stderr, "bench_extract: %s\n", error.c_str());
    return false;
  }
  std::ofstream(p.publicKey, std::ios::binary)
      .write(reinterpret_cast<const char*>(keys->publicKeyDer.data()),
             static_cast<std::streamsize>(keys->publicKeyDer.size()));

  // The tar.xz is made by the system's tools while the builder packs in this process.
  std::fprintf(stderr, "bench_extract: packing with the builder and with tar | xz -6 (minutes)...\n");
  std::string tar = p.work + "/tree.tar";
  ChildRun tarRun = Reap(Spawn({"tar", "-cf", tar, "-C", p.tree, "."}, -1, -1));
  if (tarRun.status != 0) return false;
  pid_t xz = Spawn({"xz", "-z", "-6", "-T1", "-f", tar}, -1, -1);
  auto entries = bundlekit::ListFolderEntries(p.tree, &error);
  bool packed = entries && bundlekit::WriteCompressedArchive(*entries, keys->privateKeyDer,
                                                             bundlekit::Compression::kXz, 6,
                                                             p.archive, &error);
  ChildRun xzRun = Reap(xz);
  if (!packed || xzRun.status != 0) {
    std::fprintf(stderr, "bench_extract: packing failed: %s\n", error.c_str());
    return false;
  }
  std::ofstream(p.ready) << "ok\n";
  return true;
}

// Files and bytes below a folder, to check that an extraction produced the whole tree.
std::pair<uintmax_t, uintmax_t> CountTree(const std::string& folder) {
  uintmax_t files = 0, bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      ++files;
      bytes += e.file_size();
    }
  }
  return {files, bytes};
}

// ---- The two ways to extract ----

std::vector<std::string> ChainArgv(const Paths& p) {
  return {"/proc/self/exe", kChildFlag, p.archive, p.dest, p.publicKey};
}

// The chain in a child process: this executable again, with kChildFlag.
ChildRun RunChain(const Paths& p) {
  fs::remove_all(p.dest);
  fs::create_directories(p.dest);
  int quiet = DevNull();
  pid_t pid = Spawn(ChainArgv(p), -1, quiet);
  close(quiet);
  return Reap(pid);
}

struct PipelineRun {
  ChildRun xz, tar;
};

PipelineRun RunTarPipeline(const Paths& p) {
  fs::remove_all(p.dest);
  fs::create_directories(p.dest);
  int pipeFds[2];
  PipelineRun run;
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  pid_t xz = Spawn({"xz", "-dc", p.tarXz}, -1, pipeFds[1]);
  pid_t tar = Spawn({"tar", "-x", "-f", "-", "-C", p.dest}, pipeFds[0], -1);
  close(pipeFds[0]);
  close(pipeFds[1]);
  run.xz = Reap(xz);
  run.tar = Reap(tar);
  return run;
}

// Body of the child: what the wrapper does for a local archive with a key loaded.
int ChainChild(const std::string& archive, const std::string& dest, const std::string& keyFile) {
  std::ifstream in(keyFile, std::ios::binary);
  std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PublicKey key = LoadPublicKey(der);
  if (!key) return 2;
  SetLoadedPublicKey(std::move(key));
  std::FILE* file = std::fopen(archive.c_str(), "rb");
  if (file == nullptr) return 3;
  ArchiveExtractorHandle chain = StartArchiveExtractor(StartFileReader(file), dest);
  FinishArchiveExtractor(chain);
  return 0;  // a failed signature check has ended the process with status 1
}

// ---- Results ----

struct Results {
  std::vector<double> chainSeconds, tarSeconds;
  bool failed = false;
} results;

// One timed run per iteration; `run` returns true when every process ended with status 0.
template <class Run>
void TimeRuns(benchmark::State& state, std::vector<double>& seconds, Run run) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = run();
    double s = Seconds(start);
    state.SetIterationTime(s);
    if (!ok) {
      results.failed = true;
      state.SkipWithError("a process failed");
      break;
    }
    seconds.push_back(s);
  }
}

void BM_ChainExtract(benchmark::State& state, const Paths* p) {
  TimeRuns(state, results.chainSeconds, [p] { return RunChain(*p).status == 0; });
}

void BM_TarXzPipeline(benchmark::State& state, const Paths* p) {
  TimeRuns(state, results.tarSeconds, [p] {
    PipelineRun run = RunTarPipeline(*p);
    return run.xz.status == 0 && run.tar.status == 0;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == kChildFlag) return ChainChild(argv[2], argv[3], argv[4]);
  if (argc >= 4 && std::string(argv[1]) == kRssFlag) return RssOfMain(argc, argv);

  std::string jdk = "/usr/lib/jvm/java-17-openjdk-amd64";
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--jdk=")) jdk = a.substr(6);
    else rest.push_back(argv[i]);
  }
  // The two ways run in random interleaved order, so that load drifting over the run falls on
  // both alike.
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  rest.push_back(interleave.data());
  int restCount = static_cast<int>(rest.size());
  static const Paths paths = MakePaths();
  if (!Prepare(paths, jdk)) return 1;

  // Memory first (this also warms the page cache for both inputs): xz's own decoder on both
  // files, and the chain.
  const long xzOwnRss = PeakRssKiB({"xz", "-dc", paths.archive}, paths.work + "/rss");
  const long xzTarRss = PeakRssKiB({"xz", "-dc", paths.tarXz}, paths.work + "/rss");
  fs::remove_all(paths.dest);
  fs::create_directories(paths.dest);
  const long chainRss = PeakRssKiB(ChainArgv(paths), paths.work + "/rss");
  if (xzOwnRss < 0 || xzTarRss < 0 || chainRss < 0) {
    std::fprintf(stderr, "bench_extract: a memory run failed\n");
    return 1;
  }
  const auto source = CountTree(paths.tree), extracted = CountTree(paths.dest);
  if (source != extracted) {
    std::fprintf(stderr, "bench_extract: the chain extracted %ju files / %ju bytes of %ju / %ju\n",
                 extracted.first, extracted.second, source.first, source.second);
    return 1;
  }
  std::printf("tree: %ju files, %.1f MB; archive %.1f MB, tar.xz %.1f MB\n", source.first,
              source.second / 1e6, fs::file_size(paths.archive) / 1e6, fs::file_size(paths.tarXz) / 1e6);

  benchmark::RegisterBenchmark("Extract/chain_with_signature", BM_ChainExtract, &paths)
      ->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Extract/xz_dc_pipe_tar_x", BM_TarXzPipeline, &paths)
      ->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(paths.dest);
  if (results.failed || results.chainSeconds.empty() || results.tarSeconds.empty()) return 1;

  double chain = Median(results.chainSeconds), tar = Median(results.tarSeconds);
  double ratio = chain / tar;
  long memoryLimit = xzOwnRss + 16 * 1024;
  std::printf("\nwall time (median of %zu): chain %.3f s, xz -dc | tar -x %.3f s, ratio %.3f (target <= 1.10): %s\n",
              results.chainSeconds.size(), chain, tar, ratio, ratio <= 1.10 ? "met" : "MISSED");
  std::printf("peak RSS: chain %.1f MiB, xz -dc alone %.1f MiB (our archive) / %.1f MiB (tar.xz), "
              "limit %.1f MiB: %s\n",
              chainRss / 1024.0, xzOwnRss / 1024.0, xzTarRss / 1024.0, memoryLimit / 1024.0,
              chainRss <= memoryLimit ? "met" : "MISSED");
  return 0;
}
