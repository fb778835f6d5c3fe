// The self-extracting program: check the trailer, extract the bundle through the archive chain
// into a fresh folder, start the wrapper, clean up. The chain ends the process on a damaged
// archive; the exit hook removes the folder then, so a failed extraction leaves nothing.
#include "selfextract/self_extractor.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "archive/extractor_chain.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "stream/payload_trailer.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"

namespace {

// The private folder while it exists; read by the exit hook and the signal handlers' owner.
std::string& Folder() {
  static auto* folder = new std::string();  // never destroyed: the exit hook may still read it
  return *folder;
}

void RemoveFolder() {
  std::string& folder = Folder();
  if (folder.empty()) return;
  (void)DeleteFolder(folder);
  (void)rmdir(folder.c_str());
  folder.clear();
}

std::atomic<pid_t> gChild{0};

void PassOn(int signal) {
  const pid_t child = gChild.load();
  if (child > 0) kill(child, signal);
}

// The one folder of the extraction that is a bundle (Contents/MacOS/wrapper in it), or empty.
std::string BundleIn(const std::string& folder) {
  UniqueDir dir(opendir(folder.c_str()));
  std::string found;
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string candidate = PathJoin(folder, name);
    struct stat info {};
    if (stat(PathJoin(candidate, "Contents", "MacOS", "wrapper").c_str(), &info) == 0 &&
        S_ISREG(info.st_mode)) {
      if (!found.empty()) return {};  // two bundles: which one was meant is not known
      found = candidate;
    }
  }
  return found;
}

// The archive format keeps no modes: the bundle's executables are the files of Contents/MacOS.
void MakeExecutablesRunnable(const std::string& bundle) {
  const std::string macos = PathJoin(bundle, "Contents", "MacOS");
  UniqueDir dir(opendir(macos.c_str()));
  while (dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    const std::string path = PathJoin(macos, entry->d_name);
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)chmod(path.c_str(), 0755);
  }
}

}  // namespace

std::string SelfExtractFolderParent() {
  if (const char* tmp = getenv("TMPDIR"); tmp && tmp[0] == '/') return tmp;
  return "/tmp";
}

int RunSelfExtractor(const std::string& selfPath, int argc, char** argv) {
  UniqueFile file(std::fopen(selfPath.c_str(), "rbe"));
  struct stat info {};
  std::array<uint8_t, kPayloadTrailerBytes> last{};
  std::optional<PayloadTrailer> trailer;
  if (file && fstat(fileno(file.get()), &info) == 0 &&
      static_cast<uint64_t>(info.st_size) >= kPayloadTrailerBytes &&
      std::fseek(file.get(), -static_cast<long>(kPayloadTrailerBytes), SEEK_END) == 0 &&
      std::fread(last.data(), 1, last.size(), file.get()) == last.size()) {
    trailer = DecodePayloadTrailer(last, static_cast<uint64_t>(info.st_size));
  }
  if (!trailer) {
    Log("[SelfExtract] ***************************** %s carries no whole installer: the download "
        "may have been cut short; download it again\n",
        selfPath.c_str());
    return 1;
  }
  std::string name = selfPath.substr(selfPath.rfind('/') + 1);
  if (name.empty()) name = "installer";
  std::string pattern = PathJoin(SelfExtractFolderParent(), name + "-XXXXXX");
  if (!mkdtemp(pattern.data())) {
    Log("[SelfExtract] ***************************** Unable to create a folder in %s: %s\n",
        SelfExtractFolderParent().c_str(), std::strerror(errno));
    return 1;
  }
  Folder() = pattern;
  SetExitHook([](int) { RemoveFolder(); });
  Log("[SelfExtract] Extracting the installer into %s\n", Folder().c_str());
  if (std::fseek(file.get(), static_cast<long>(trailer->offset), SEEK_SET) != 0) {
    RemoveFolder();
    return 1;
  }
  // The chain's FileReader owns the file from here on.
  const LZMAOutcome outcome = ExtractArchiveFromFile(file.release(), Folder());
  const std::string bundle = BundleIn(Folder());
  if (outcome != LZMAOutcome::kStreamEnded || bundle.empty()) {
    Log("[SelfExtract] ***************************** %s does not hold a whole installer bundle; "
        "download it again\n",
        selfPath.c_str());
    RemoveFolder();
    return 1;
  }
  MakeExecutablesRunnable(bundle);

  const std::string wrapper = PathJoin(bundle, "Contents", "MacOS", "wrapper");
  std::vector<std::string> args = {wrapper};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  struct sigaction passOn {};
  passOn.sa_handler = PassOn;
  sigemptyset(&passOn.sa_mask);
  sigaction(SIGTERM, &passOn, nullptr);
  sigaction(SIGHUP, &passOn, nullptr);
  pid_t child = 0;
  if (const int error = SpawnProcess(args, &child); error != 0) {
    Log("[SelfExtract] ***************************** Unable to start %s: %s\n", wrapper.c_str(),
        std::strerror(error));
    RemoveFolder();
    return 1;
  }
  gChild = child;
  const int status = WaitProcess(child);
  gChild = 0;
  RemoveFolder();
  if (status >= 0 && WIFEXITED(status)) return WEXITSTATUS(status);
  if (status >= 0 && WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
