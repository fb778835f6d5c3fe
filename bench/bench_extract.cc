// bench_extract: extracting a large real tree through the wrapper's chain (a FileReader feeding
// StartArchiveExtractor: the UnLZMAer, the UnArchiver with the mixed hash, a public key loaded)
// and through `bxbundle extract`, against the system's tools on the same tree; and building the
// archive with the builder against `xz -T0 -6` of the tree's tar. Every run is a whole child
// process; all of them run side by side in one run, interleaved in random order.
//
// Trees (--tree=NAME), each made once and kept in <build>/bench_extract_data/NAME (delete it to
// start over):
//   jdk    a copy of a JDK with links followed (at least 200 MB; other real files are added when
//          it is smaller);
//   small  up to 56,000 files under 1 MiB from /usr/share, /usr/include and /usr/lib/python3;
//   jdk4   four copies of the JDK (about 1.1 GB).
// Beside the tree: its tar; tree-mt.tar.xz (xz -6 -T0: many blocks, decoded by `xz -T1 -dc` as
// the single-threaded reference); the builder's signed archive; for the size comparison the
// same archive with the 16 MiB blocks that every tree got before block sizes followed the
// content; for jdk also the archive stream compressed by xz -6 -T1 (one block, as an older
// builder made it).
//
// Targets against `xz -T1 -dc tree-mt.tar.xz | tar -x`: the chain and bxbundle extract <= 0.22 x
// (jdk), 0.40 x (small), 0.20 x (jdk4); peak memory <= 320 MiB; the archive <= 1.02 x its size
// with 16 MiB blocks. Also reported: against `xz -T0 -dc | tee | tar -x` with `openssl dgst
// -sha256` and `-sha3-256` reading the tee's copies. jdk only: the chain on the single-block
// archive <= 1.0 x the reference; building <= 1.2 x `xz -T0 -6` of the tar.
// Usage: bench_extract [--tree=jdk|small|jdk4] [--jdk=PATH] [google benchmark flags]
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
constexpr uintmax_t kSmallFileBytes = 1024ull * 1024;
constexpr uintmax_t kSmallTreeFiles = 56000;
constexpr const char* kChildFlag = "--extract-child";

struct Paths {
  std::string kind, work, tree, tar, tarXzMulti, archive, archiveToday, archiveSingle, privateKey,
      publicKey, publicKeyHex, dest, ready, fifoSha256, fifoSha3, builtArchive, xzOut;
};

Paths MakePaths(const std::string& kind) {
  Paths p;
  p.kind = kind;
  p.work = std::string(BENCH_BUILD_DIR) + "/bench_extract_data/" + kind;
  p.tree = p.work + "/tree";
  p.tar = p.work + "/tree.tar";
  p.tarXzMulti = p.work + "/tree-mt.tar.xz";
  p.archive = p.work + "/tree.p2.l2";
  p.archiveToday = p.work + "/tree-16mib-blocks.p2.l2";
  p.archiveSingle = p.work + "/tree-single.p2.l2";
  p.privateKey = p.work + "/private.der";
  p.publicKey = p.work + "/public.der";
  p.publicKeyHex = p.work + "/public.hex";
  p.dest = p.work + "/dest";
  p.ready = p.work + "/ready";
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

// Up to `limit` files below `from` of less than kSmallFileBytes, copied with their paths.
uintmax_t CopySmallFiles(const fs::path& from, const fs::path& to, uintmax_t& files,
                         uintmax_t limit) {
  uintmax_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           from, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator() && files < limit; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const uintmax_t size = it->file_size(ec);
    if (ec || size >= kSmallFileBytes) continue;
    fs::path target = to / fs::relative(it->path(), from, ec);
    fs::create_directories(target.parent_path(), ec);
    if (fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec)) {
      bytes += size;
      ++files;
    }
  }
  return bytes;
}

uintmax_t MakeTree(const Paths& p, const std::string& jdk) {
  uintmax_t bytes = 0;
  if (p.kind == "small") {
    uintmax_t files = 0;
    for (const char* from : {"/usr/share", "/usr/include", "/usr/lib/python3"}) {
      bytes += CopySmallFiles(from, p.tree + from, files, kSmallTreeFiles);
    }
    return bytes;
  }
  const int copies = p.kind == "jdk4" ? 4 : 1;
  for (int i = 0; i < copies; ++i) {
    bytes += CopyFollowingLinks(jdk, p.tree + "/jdk" + (i == 0 ? "" : std::to_string(i + 1)));
  }
  // Not enough: add more real files of the system.
  for (const char* extra : {"/usr/lib/jvm", "/usr/share", "/usr/lib/x86_64-linux-gnu"}) {
    if (bytes >= kMinimumTreeBytes) break;
    bytes += CopyFollowingLinks(extra, p.tree + "/extra" + extra);
  }
  return bytes;
}

bool Prepare(const Paths& p, const std::string& jdk) {
  if (fs::exists(p.ready)) return true;
  fs::remove_all(p.work);
  fs::create_directories(p.work);
  std::fprintf(stderr, "bench_extract: making the %s tree...\n", p.kind.c_str());
  const uintmax_t bytes = MakeTree(p, jdk);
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

  std::fprintf(stderr, "bench_extract: packing with the builder and with tar | xz -6...\n");
  if (Reap(Spawn({"tar", "-cf", p.tar, "-C", p.tree, "."}, -1, -1)).status != 0) return false;
  auto entries = bundlekit::ListFolderEntries(p.tree, &error);
  bool packed = entries.has_value();
  // The single-block archive of an older builder: the plain stream by xz -6 -T1 (slow, so it
  // goes on while the builder packs in this process).
  std::string plainStream = p.work + "/tree.stream";
  pid_t xzStream = -1;
  if (packed && p.kind == "jdk") {
    packed = bundlekit::WriteCompressedArchive(
        *entries, keys->privateKeyDer, bundlekit::Compression::kNone, 0, plainStream, &error);
    if (packed) xzStream = Spawn({"xz", "-z", "-6", "-T1", "-f", plainStream}, -1, -1);
  }
  packed = packed &&
           bundlekit::WriteCompressedArchive(*entries, keys->privateKeyDer,
                                             bundlekit::Compression::kXz, 6, p.archive, &error);
  bundlekit::SetXzBlockBytes(bundlekit::kXzBlockBytes);
  packed = packed && bundlekit::WriteCompressedArchive(*entries, keys->privateKeyDer,
                                                       bundlekit::Compression::kXz, 6,
                                                       p.archiveToday, &error);
  bundlekit::SetXzBlockBytes(0);
  int multi = open(p.tarXzMulti.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ChildRun xzMulti = Reap(Spawn({"xz", "-z", "-c", "-6", "-T0", p.tar}, -1, multi));
  close(multi);
  const bool streamOk = xzStream < 0 || Reap(xzStream).status == 0;
  if (!packed || xzMulti.status != 0 || !streamOk) {
    std::fprintf(stderr, "bench_extract: packing failed: %s\n", error.c_str());
    return false;
  }
  if (xzStream >= 0) fs::rename(plainStream + ".xz", p.archiveSingle);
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
bool RunTarPipeline(const Paths& p, const std::vector<std::string>& xz) {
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

// The public tools: `xz -T0 -dc tree-mt.tar.xz | tee A B | tar -x`, with `openssl dgst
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
  std::vector<double> chain, bxbundle, tar, floor, decodeAlone, chainSingle, build, xzBuild;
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

  std::vector<char*> options;
  const std::string jdk = TakeJdkOption(argc, argv, options);
  std::string kind = "jdk";
  std::vector<char*> rest;
  for (char* option : options) {
    const std::string_view text = option;
    if (text.starts_with("--tree=")) {
      kind = text.substr(7);
    } else {
      rest.push_back(option);
    }
  }
  if (kind != "jdk" && kind != "small" && kind != "jdk4") {
    std::fprintf(stderr, "bench_extract: --tree is jdk, small or jdk4\n");
    return 1;
  }
  const bool jdkOnly = kind == "jdk";
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  rest.push_back(interleave.data());
  int restCount = static_cast<int>(rest.size());
  static const Paths paths = MakePaths(kind);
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
  long singleRss = 0;
  bool singleWhole = true;
  if (jdkOnly) {
    FreshDestination(paths, true);
    singleRss = PeakRssKiB(ChainArgv(paths, paths.archiveSingle), paths.work + "/rss");
    singleWhole = CountTree(paths.dest) == source;
  }
  const long xzMultiRss = PeakRssKiB({"xz", "-T0", "-dc", paths.tarXzMulti}, paths.work + "/rss");
  if (chainRss < 0 || bxbundleRss < 0 || singleRss < 0 || !chainWhole || !bxbundleWhole ||
      !singleWhole) {
    std::fprintf(stderr, "bench_extract: an extraction failed or was not whole\n");
    return 1;
  }
  const double archiveBytes = static_cast<double>(fs::file_size(paths.archive));
  const double todayBytes = static_cast<double>(fs::file_size(paths.archiveToday));
  std::printf(
      "tree %s: %ju files, %.1f MB; archive %.1f MB (with 16 MiB blocks %.1f MB), tar.xz %.1f "
      "MB\n",
      kind.c_str(), source.first, source.second / 1e6, archiveBytes / 1e6, todayBytes / 1e6,
      fs::file_size(paths.tarXzMulti) / 1e6);

  const Paths* p = &paths;
  Register(
      "Extract/chain", &results.chain, [p] { return RunChain(*p, p->archive).status == 0; }, 7);
  Register(
      "Extract/bxbundle_extract", &results.bxbundle,
      [p] { return RunBxbundleExtract(*p).status == 0; }, 7);
  Register(
      "Extract/xz_T1_dc_pipe_tar_x", &results.tar,
      [p] {
        return RunTarPipeline(*p, {"xz", "-T1", "-dc", p->tarXzMulti});
      },
      7);
  Register(
      "Extract/xz_T0_dc_tee_openssl_tar_x", &results.floor, [p] { return RunToolsFloor(*p); }, 7);
  Register(
      "Decode/xz_T0_dc_alone", &results.decodeAlone,
      [p] {
        return RunInto({"xz", "-T0", "-dc", p->tarXzMulti}, "/dev/null");
      },
      7);
  if (jdkOnly) {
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
  }
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(paths.dest);
  fs::remove(paths.builtArchive);
  fs::remove(paths.xzOut);
  if (results.failed) return 1;

  const double target = kind == "jdk" ? 0.22 : kind == "small" ? 0.40 : 0.20;
  const double chain = Median(results.chain), bxbundle = Median(results.bxbundle);
  const double tar = Median(results.tar), floor = Median(results.floor);
  const double decode = Median(results.decodeAlone);
  double loads[3] = {0, 0, 0};
  (void)getloadavg(loads, 3);
  std::printf(
      "\ncores: %ld, load %.1f %.1f %.1f; medians: chain %.3f s, bxbundle extract %.3f s, "
      "xz -T1 -dc | tar -x %.3f s, xz -T0 -dc | tee + openssl + tar -x %.3f s, xz -T0 -dc "
      "alone %.3f s\n",
      sysconf(_SC_NPROCESSORS_ONLN), loads[0], loads[1], loads[2], chain, bxbundle, tar, floor,
      decode);
  Verdict("chain / xz -T1 -dc | tar -x", chain / tar, target);
  Verdict("bxbundle extract / xz -T1 -dc | tar -x", bxbundle / tar, target);
  std::printf("  %-72s %.3f\n", "xz -T0 -dc with openssl beside tar -x / xz -T1 -dc | tar -x",
              floor / tar);
  std::printf("  %-72s %.3f\n", "xz -T0 -dc alone / xz -T1 -dc | tar -x", decode / tar);
  Verdict("archive size / the same with 16 MiB blocks", archiveBytes / todayBytes, 1.02);
  if (jdkOnly) {
    const double single = Median(results.chainSingle);
    const double build = Median(results.build), xzBuild = Median(results.xzBuild);
    std::printf("  medians: chain on one block %.3f s; build %.3f s, xz -T0 -6 %.3f s\n", single,
                build, xzBuild);
    Verdict("chain (single-block) / xz -T1 -dc | tar -x", single / tar, 1.0);
    Verdict("bxbundle archive / xz -T0 -6 of the tar", build / xzBuild, 1.2);
  }
  std::printf(
      "peak RSS: chain %.1f MiB, bxbundle extract %.1f MiB, chain on one block %.1f MiB "
      "(xz -T0 -dc alone %.1f MiB); limit 320 MiB: %s\n",
      chainRss / 1024.0, bxbundleRss / 1024.0, singleRss / 1024.0, xzMultiRss / 1024.0,
      std::max({chainRss, bxbundleRss, singleRss}) <= 320L * 1024 ? "met" : "MISSED");
  return 0;
}
