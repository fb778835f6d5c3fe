// Shared parts of the fuzz targets; see fuzz_support.h.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/log.h"

namespace fs = std::filesystem;

namespace {

std::atomic<bool> exited{false};
std::atomic<int> exitStatus{0};

// Ends the thread that asked for the process end. pthread_exit unwinds its stack, so its
// objects (locks, files, buffers) are released as they would be on a return.
void EndThreadInstead(int status) {
  bool expected = false;
  // Only the thread that flips the flag stores its status: if one stage ends with 3 and another
  // then ends with 5, RunUntilExit returns 3.
  if (exited.compare_exchange_strong(expected, true)) exitStatus.store(status);
  pthread_exit(nullptr);
}

}  // namespace

void FuzzInit() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* verbose = std::getenv("FUZZ_VERBOSE");
  if (verbose == nullptr || std::string(verbose) != "1") {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      // Text buffered so far belongs to the real standard output, so it is flushed before the
      // descriptor is replaced.
      std::fflush(stdout);
      dup2(null, STDOUT_FILENO);
      close(null);
    }
  }
  UseTomMath();
  SetExitHook(EndThreadInstead);
}

std::optional<int> RunUntilExit(const std::function<void()>& body) {
  exited.store(false);
  // The body needs its own thread because the exit hook ends whichever thread calls it; on the
  // calling thread that would end the fuzzer's loop.
  std::thread(body).join();
  if (!exited.load()) return std::nullopt;
  return exitStatus.load();
}

ScratchFolder::ScratchFolder(const char* tag) {
  std::string base =
      (fs::temp_directory_path() / (std::string("fuzz-") + tag + "-XXXXXX")).string();
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  root_ = base;
  // Relative to the destination, ../x lands in outer and ../../x in the root, and Reset lists
  // both.
  path_ = root_ + "/outer/destination";
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void ScratchFolder::Reset() {
  // Only outer/destination may exist below the root.
  for (const std::string& level : {root_, root_ + "/outer"}) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(level, error)) {
      const std::string name = entry.path().filename().string();
      if (name != "outer" && name != "destination") {
        std::fprintf(stderr, "fuzz: written outside the destination: %s\n", entry.path().c_str());
        std::abort();
      }
    }
  }
  std::error_code error;
  // A reader may leave folders without permissions to descend: give them back first.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // The iterator yields a folder before descending into it, so permissions added here are in
    // place for the next increment. Links are skipped because fs::permissions follows them and
    // would change the mode of a folder elsewhere.
    if (it->is_directory(error) && !it->is_symlink(error)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
    }
  }
  fs::remove_all(path_, error);
  fs::create_directories(path_, error);
}

void WriteWholeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

const std::vector<uint8_t>& SeedPublicKey() {
  // Read once and kept for the life of the process. A file that cannot be opened gives an empty
  // vector, since the iterator on a failed stream equals the end iterator at once.
  static const std::vector<uint8_t> key = [] {
    std::ifstream in(std::string(FUZZ_SEED_DIR) + "/seed-key.der", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return key;
}

void UseSeedKey(bool loaded) {
  // Without a seed key, a request to load one clears the key instead, so the target still runs.
  if (loaded && !SeedPublicKey().empty()) {
    SetLoadedPublicKey(LoadPublicKey(SeedPublicKey()));
  } else {
    ClearLoadedPublicKey();
  }
}
