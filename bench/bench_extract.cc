// bench_extract: extracting a large real tree through the wrapper's chain (a FileReader feeding
// StartArchiveExtractor: the UnLZMAer, the UnArchiver with the mixed hash, a public key loaded)
// and through `bxbundle extract`, against the system's tools on the same tree; and building the
// archive with the builder against `xz -T0 -6` of the tree's tar. Every run is a whole child
// process; all of them run side by side in one run, interleaved in random order.
//
// The tree is a copy of a JDK with links followed (at least 200 MB; other real files are added
// when it is smaller). Made once and kept in <build>/bench_extract_data (delete it to start
// over): the tree's tar; tree.tar.xz (xz -6 -T1: one block); tree-mt.tar.xz (xz -6 -T0: many
// blocks); the builder's signed archive (many blocks); the same archive stream compressed by
// xz -6 -T1 (one block, as an older builder made it).
//
// Targets: the chain and bxbundle extract on the multi-block archive <= 0.30 x `xz -dc | tar -x`
// of tree.tar.xz and <= 1.2 x `xz -T0 -dc tree-mt.tar.xz | tee | tar -x` with `openssl dgst
// -sha256` and `-sha3-256` reading the tee's copies; their peak memory <= 256 MiB; the chain on
// the single-block archive <= 1.0 x `xz -dc | tar -x`; building <= 1.2 x `xz -T0 -6` of the tar.
// Usage: bench_extract [--jdk=PATH] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
  std::string work, tree, tar, tarXz, tarXzMulti, archive, archiveSingle, privateKey, publicKey,
      publicKeyHex, dest, ready, fifoSha256, fifoSha3, builtArchive, xzOut;
};

Paths MakePaths() {
  Paths p;
  p.work = std::string(BENCH_BUILD_DIR) + "/bench_extract_data";
  p.tree = p.work + "/tree";
  p.tar = p.work + "/tree.tar";
  p.tarXz = p.work + "/tree.tar.xz";
  p.tarXzMulti = p.work + "/tree-mt.tar.xz";
  p.archive = p.work + "/tree.p2.l2";
  p.archiveSingle = p.work + "/tree-single.p2.l2";
  p.privateKey = p.work + "/private.der";
  p.publicKey = p.work + "/public.der";
  p.publicKeyHex = p.work + "/public.hex";
  p.dest = p.work + "/dest";
  p.ready = p.work + "/ready-multiblock";
  p.fifoSha256 = p.work + "/sha256.fifo";
  p.fifoSha3 = p.work + "/sha3.fifo";
  p.builtArchive = p.work + "/built.p2.l2";
  p.xzOut = p.work + "/built.tar.xz";
  return p;
}

std::string Bxbundle() { return std::string(BENCH_BUILD_DIR) + "/tools/bxbundle"; }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// ---- Preparation ----

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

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
  WriteBytes(p.privateKey, keys->privateKeyDer);
  WriteBytes(p.publicKey, keys->publicKeyDer);
  std::ofstream(p.publicKeyHex) << bundlekit::ToHex(keys->publicKeyDer) << "\n";

  std::fprintf(stderr,
               "bench_extract: packing with the builder and with tar | xz -6 (minutes)...\n");
  if (Reap(Spawn({"tar", "-cf", p.tar, "-C", p.tree, "."}, -1, -1)).status != 0) return false;
  // The single-threaded xz runs go on while the builder packs in this process.
  int single = open(p.tarXz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t xzSingle = Spawn({"xz", "-z", "-c", "-6", "-T1", p.tar}, -1, single);
  close(single);
  auto entries = bundlekit::ListFolderEntries(p.tree, &error);
  std::string plainStream = p.work + "/tree.stream";
  bool packed = entries && bundlekit::WriteCompressedArchive(*entries, keys->privateKeyDer,
                                                             bundlekit::Compression::kNone, 0,
                                                             plainStream, &error);
  pid_t xzStream = packed ? Spawn({"xz", "-z", "-6", "-T1", "-f", plainStream}, -1, -1) : -1;
  packed = packed &&
           bundlekit::WriteCompressedArchive(*entries, keys->privateKeyDer,
                                             bundlekit::Compression::kXz, 6, p.archive, &error);
  int multi = open(p.tarXzMulti.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildRun xzMulti = Reap(Spawn({"xz", "-z", "-c", "-6", "-T0", p.tar}, -1, multi));
  close(multi);
  ChildRun singleRun = Reap(xzSingle), streamRun = Reap(xzStream);
  if (!packed || xzMulti.status != 0 || singleRun.status != 0 || streamRun.status != 0) {
    std::fprintf(stderr, "bench_extract: packing failed: %s\n", error.c_str());
    return false;
  }
  fs::rename(plainStream + ".xz", p.archiveSingle);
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

// ---- The ways to extract ----

std::vector<std::string> ChainArgv(const Paths& p, const std::string& archive) {
  return {"/proc/self/exe", kChildFlag, archive, p.dest, p.publicKey};
}
std::vector<std::string> BxbundleExtractArgv(const Paths& p) {
  return {Bxbundle(), "extract",      "--in",         p.archive, "--to",
          p.dest,     "--public-key", p.publicKeyHex, "--quiet"};
}

void FreshDestination(const Paths& p, bool create) {
  fs::remove_all(p.dest);
  if (create) fs::create_directories(p.dest);
}

// The chain in a child process: this executable again, with kChildFlag.
ChildRun RunChain(const Paths& p, const std::string& archive) {
  FreshDestination(p, true);
  int quiet = DevNull();
  pid_t pid = Spawn(ChainArgv(p, archive), -1, quiet);
  close(quiet);
  return Reap(pid);
}

ChildRun RunBxbundleExtract(const Paths& p) {
  FreshDestination(p, false);  // extract makes it
  int quiet = DevNull();
  pid_t pid = Spawn(BxbundleExtractArgv(p), -1, quiet);
  close(quiet);
  return Reap(pid);
}

// `xz ARGS | tar -x`; true when both ended with status 0.
bool RunTarPipeline(const Paths& p, std::vector<std::string> xz) {
  FreshDestination(p, true);
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  pid_t decoder = Spawn(xz, -1, pipeFds[1]);
  pid_t tar = Spawn({"tar", "-x", "-f", "-", "-C", p.dest}, pipeFds[0], -1);
  close(pipeFds[0]);
  close(pipeFds[1]);
  bool ok = Reap(decoder).status == 0;
  return Reap(tar).status == 0 && ok;
}

// The public tools' floor: `xz -T0 -dc tree-mt.tar.xz | tee A B | tar -x`, with `openssl dgst
// -sha256 A` and `openssl dgst -sha3-256 B` (A and B are named pipes).
bool RunToolsFloor(const Paths& p) {
  FreshDestination(p, true);
  for (const std::string& fifo : {p.fifoSha256, p.fifoSha3}) {
    if (!fs::exists(fifo) && mkfifo(fifo.c_str(), 0600) != 0) return false;
  }
  int quiet = DevNull();
  pid_t sha256 = Spawn({"openssl", "dgst", "-sha256", p.fifoSha256}, -1, quiet);
  pid_t sha3 = Spawn({"openssl", "dgst", "-sha3-256", p.fifoSha3}, -1, quiet);
  close(quiet);
  int toTee[2], toTar[2];
  if (pipe2(toTee, O_CLOEXEC) != 0 || pipe2(toTar, O_CLOEXEC) != 0) return false;
  pid_t xz = Spawn({"xz", "-T0", "-dc", p.tarXzMulti}, -1, toTee[1]);
  pid_t tee = Spawn({"tee", p.fifoSha256, p.fifoSha3}, toTee[0], toTar[1]);
  pid_t tar = Spawn({"tar", "-x", "-f", "-", "-C", p.dest}, toTar[0], -1);
  for (int fd : {toTee[0], toTee[1], toTar[0], toTar[1]}) close(fd);
  bool ok = true;
  for (pid_t pid : {xz, tee, tar, sha256, sha3}) ok = Reap(pid).status == 0 && ok;
  return ok;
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
  std::vector<double> chain, bxbundle, tar, floor, chainSingle, build, xzBuild;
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

template <class Run>
void Register(const char* name, std::vector<double>* into, Run run, int repetitions) {
  benchmark::RegisterBenchmark(
      name, [into, run](benchmark::State& state) { TimeRuns(state, *into, run); })
      ->Iterations(1)
      ->Repetitions(repetitions)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// Runs a command with its standard output into a file; true for status 0.
bool RunInto(const std::vector<std::string>& argv, const std::string& outPath) {
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return false;
  pid_t pid = Spawn(argv, -1, out);
  close(out);
  return Reap(pid).status == 0;
}

void Verdict(const char* what, double ratio, double target) {
  std::printf("  %-72s %.3f (target <= %.2f): %s\n", what, ratio, target,
              ratio <= target ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == kChildFlag) return ChainChild(argv[2], argv[3], argv[4]);
  if (argc >= 4 && std::string(argv[1]) == kRssFlag) return RssOfMain(argc, argv);

  std::vector<char*> rest;
  const std::string jdk = TakeJdkOption(argc, argv, rest);
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  rest.push_back(interleave.data());
  int restCount = static_cast<int>(rest.size());
  static const Paths paths = MakePaths();
  if (!Prepare(paths, jdk)) return 1;

  // Memory first (this also warms the page cache for every input), and a check that the chain
  // and bxbundle extract produce the whole tree.
  const auto source = CountTree(paths.tree);
  FreshDestination(paths, true);
  const long chainRss = PeakRssKiB(ChainArgv(paths, paths.archive), paths.work + "/rss");
  const bool chainWhole = CountTree(paths.dest) == source;
  FreshDestination(paths, false);
  const long bxbundleRss = PeakRssKiB(BxbundleExtractArgv(paths), paths.work + "/rss");
  const bool bxbundleWhole = fs::exists(paths.dest) && CountTree(paths.dest) == source;
  FreshDestination(paths, true);
  const long singleRss = PeakRssKiB(ChainArgv(paths, paths.archiveSingle), paths.work + "/rss");
  const bool singleWhole = CountTree(paths.dest) == source;
  const long xzMultiRss = PeakRssKiB({"xz", "-T0", "-dc", paths.tarXzMulti}, paths.work + "/rss");
  if (chainRss < 0 || bxbundleRss < 0 || singleRss < 0 || !chainWhole || !bxbundleWhole ||
      !singleWhole) {
    std::fprintf(stderr, "bench_extract: an extraction failed or was not whole\n");
    return 1;
  }
  std::printf(
      "tree: %ju files, %.1f MB; archive %.1f MB (one block: %.1f MB), tar.xz %.1f MB "
      "(many blocks: %.1f MB)\n",
      source.first, source.second / 1e6, fs::file_size(paths.archive) / 1e6,
      fs::file_size(paths.archiveSingle) / 1e6, fs::file_size(paths.tarXz) / 1e6,
      fs::file_size(paths.tarXzMulti) / 1e6);

  const Paths* p = &paths;
  Register(
      "Extract/chain_multi_block", &results.chain,
      [p] { return RunChain(*p, p->archive).status == 0; }, 5);
  Register(
      "Extract/bxbundle_extract_multi_block", &results.bxbundle,
      [p] { return RunBxbundleExtract(*p).status == 0; }, 5);
  Register(
      "Extract/xz_dc_pipe_tar_x", &results.tar,
      [p] {
        return RunTarPipeline(*p, {"xz", "-dc", p->tarXz});
      },
      5);
  Register(
      "Extract/xz_T0_dc_tee_openssl_tar_x", &results.floor, [p] { return RunToolsFloor(*p); }, 5);
  Register(
      "Extract/chain_single_block", &results.chainSingle,
      [p] { return RunChain(*p, p->archiveSingle).status == 0; }, 5);
  Register(
      "Build/bxbundle_archive", &results.build,
      [p] {
        return RunInto({Bxbundle(), "archive", "--folder", p->tree, "--out", p->builtArchive,
                        "--key", p->privateKey},
                       "/dev/null");
      },
      3);
  Register(
      "Build/xz_T0_6_of_tar", &results.xzBuild,
      [p] {
        return RunInto({"xz", "-z", "-k", "-f", "-c", "-T0", "-6", p->tar}, p->xzOut);
      },
      3);
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(paths.dest);
  fs::remove(paths.builtArchive);
  fs::remove(paths.xzOut);
  if (results.failed) return 1;

  const double chain = Median(results.chain), bxbundle = Median(results.bxbundle);
  const double tar = Median(results.tar), floor = Median(results.floor);
  const double single = Median(results.chainSingle);
  const double build = Median(results.build), xzBuild = Median(results.xzBuild);
  std::printf(
      "\ncores: %ld; medians: chain %.3f s, bxbundle extract %.3f s, xz -dc | tar -x %.3f s, "
      "xz -T0 -dc | tee + openssl + tar -x %.3f s, chain on one block %.3f s; build %.3f s, "
      "xz -T0 -6 %.3f s\n",
      sysconf(_SC_NPROCESSORS_ONLN), chain, bxbundle, tar, floor, single, build, xzBuild);
  Verdict("chain (multi-block) / xz -dc | tar -x", chain / tar, 0.30);
  Verdict("bxbundle extract (multi-block) / xz -dc | tar -x", bxbundle / tar, 0.30);
  Verdict("chain (multi-block) / xz -T0 -dc with openssl beside tar -x", chain / floor, 1.2);
  Verdict("bxbundle extract (multi-block) / xz -T0 -dc with openssl beside tar -x",
          bxbundle / floor, 1.2);
  Verdict("chain (single-block) / xz -dc | tar -x", single / tar, 1.0);
  Verdict("bxbundle archive / xz -T0 -6 of the tar", build / xzBuild, 1.2);
  std::printf(
      "peak RSS: chain %.1f MiB, bxbundle extract %.1f MiB, chain on one block %.1f MiB "
      "(xz -T0 -dc alone %.1f MiB); limit 256 MiB: %s\n",
      chainRss / 1024.0, bxbundleRss / 1024.0, singleRss / 1024.0, xzMultiRss / 1024.0,
      std::max({chainRss, bxbundleRss, singleRss}) <= 256 * 1024 ? "met" : "MISSED");
  return 0;
}
