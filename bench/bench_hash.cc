// bench_hash: the archive's mixed hash (SHA-256 and Keccak-256 side by side) over a 256 MB file,
// read in 1 MiB chunks as the unarchiver reads its stream, against `openssl dgst -sha256` and
// `openssl dgst -sha3-256` of the same file; all three as whole child processes, side by side
// in one run (interleaved in random order). Also the Keccak-256 half alone, in this process.
//
// Target: the mixed hash <= 1.1 x the slower of the two openssl runs; Keccak-256 >= 350 MB/s.
// (TimeProcess does not search PATH: the tools are named by their Debian paths.)
// Usage: bench_hash [google benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/signature.h"
#include "bench/bench_process.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 256u << 20;
constexpr std::size_t kChunkBytes = 1u << 20;
constexpr const char* kChildFlag = "--mixed-hash-child";

std::string DataPath() { return std::string(BENCH_BUILD_DIR) + "/bench_hash_data.bin"; }

bool PrepareFile(const std::string& path) {
  std::error_code ec;
  if (fs::file_size(path, ec) == kFileBytes) return true;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(12);
  std::vector<uint64_t> chunk(kChunkBytes / 8);
  for (std::size_t written = 0; written < kFileBytes; written += kChunkBytes) {
    for (uint64_t& word : chunk) word = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), kChunkBytes);
  }
  return static_cast<bool>(out);
}

// Body of the child: the mixed hash of the file, printed as hex.
int MixedHashChild(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  hash_state state;
  if (!RegisterMixedHash(state)) return 3;
  std::vector<uint8_t> buffer(kChunkBytes);
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) return 4;
    if (got == 0) break;
    if (!MixedHashUpdate(state, std::span(buffer).first(static_cast<std::size_t>(got)))) return 5;
  }
  close(fd);
  std::optional<MixedDigest> digest = MixedHashFinish(state);
  if (!digest) return 6;
  for (uint8_t b : *digest) std::printf("%02x", b);
  std::printf("\n");
  return 0;
}

struct Results {
  std::vector<double> mixed, sha256, sha3;
  bool failed = false;
} results;

void TimeRuns(benchmark::State& state, std::vector<double>* seconds,
              const std::vector<std::string>& argv) {
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    double s = TimeProcess(argv);
    if (s < 0) {
      results.failed = true;
      state.SkipWithError("a process failed");
      break;
    }
    state.SetIterationTime(s);
    seconds->push_back(s);
  }
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Keccak-256 alone over 64 MiB in this process, in MB/s of thread CPU time (best of five, so that
// other load on the machine counts as little as it can).
double KeccakMBPerSecond() {
  std::vector<uint8_t> data(64u << 20, 0x5a);
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    Keccak256State state;
    Keccak256Init(state);
    double start = ThreadSeconds();
    if (Keccak256AbsorbBits(state, data, uint64_t{data.size()} * 8) != 0) return 0;
    std::array<uint8_t, kKeccak256DigestSize> out;
    (void)Keccak256Done(state, out);
    best = std::max(best, data.size() / (ThreadSeconds() - start) / 1e6);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kChildFlag) return MixedHashChild(argv[2]);
  static const std::string path = DataPath();
  if (!PrepareFile(path)) {
    std::fprintf(stderr, "bench_hash: cannot write %s\n", path.c_str());
    return 1;
  }
  std::vector<char*> rest(argv, argv + argc);
  static std::string interleave = "--benchmark_enable_random_interleaving=true";
  rest.push_back(interleave.data());
  int restCount = static_cast<int>(rest.size());

  auto add = [](const char* name, std::vector<double>* into,
                const std::vector<std::string>& command) {
    benchmark::RegisterBenchmark(name, TimeRuns, into, command)
        ->Iterations(1)
        ->Repetitions(7)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  };
  add("Hash256MB/mixed", &results.mixed, {"/proc/self/exe", kChildFlag, path});
  add("Hash256MB/openssl_sha256", &results.sha256, {"/usr/bin/openssl", "dgst", "-sha256", path});
  add("Hash256MB/openssl_sha3_256", &results.sha3, {"/usr/bin/openssl", "dgst", "-sha3-256", path});
  benchmark::Initialize(&restCount, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (results.failed) return 1;

  double mixed = Median(results.mixed), sha256 = Median(results.sha256),
         sha3 = Median(results.sha3);
  double slower = std::max(sha256, sha3);
  double ratio = mixed / slower;
  double keccak = KeccakMBPerSecond();
  std::printf("\ncores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "256 MB (median of %zu): mixed %.3f s, openssl sha256 %.3f s, openssl sha3-256 %.3f s; "
      "mixed / slower = %.3f (target <= 1.10): %s\n",
      results.mixed.size(), mixed, sha256, sha3, ratio, ratio <= 1.10 ? "met" : "MISSED");
  std::printf("Keccak-256 alone: %.0f MB/s of thread CPU time (target >= 350): %s\n", keccak,
              keccak >= 350 ? "met" : "MISSED");
  return 0;
}
