// Held temporary folders: mkdtemp for the name, an flock on the folder's own descriptor for the
// hold. The lock sits on the folder (its inode), so it stays with it through a rename.
#include "support/temp_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view kTempPrefix = "BrindlexTemp-";

struct Held {
  std::string path;  // where it was made: its temporary name
  UniqueFd folder;
};

struct Holds {
  std::mutex mutex;
  std::vector<Held> folders;
};

Holds& TheHolds() {
  static auto* holds = new Holds;  // never destroyed: the holds last until the process ends
  return *holds;
}

}  // namespace

std::optional<std::string> CreateTempFolder(const std::string& base) {
  std::string path =
      PathJoin(base, std::string(kTempPrefix) + std::to_string(getpid()) + "-XXXXXX");
  if (path.size() + 1 > kMaxPathBytes || mkdtemp(path.data()) == nullptr) {
    Log("[Extractor] *************************** Unable to create a temporary folder in %s [%d]\n",
        base.c_str(), errno);
    return std::nullopt;
  }
  UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Nobody else holds a folder made a moment ago; the hold only fails without a descriptor.
  if (!folder || flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    Log("[Extractor] *************************** Unable to hold the temporary folder %s [%d]\n",
        path.c_str(), errno);
    (void)rmdir(path.c_str());
    return std::nullopt;
  }
  // mkdtemp makes it 0700; it becomes a version folder that others of an install may read.
  (void)fchmod(folder.get(), InstallFolderMode());
  Log("[Extractor] Created temporary folder %s\n", path.c_str());
  AtFailureExit(RemoveHeldTempFolders);
  Holds& holds = TheHolds();
  std::lock_guard lock(holds.mutex);
  holds.folders.push_back({path, std::move(folder)});
  return path;
}

void ReleaseTempFolders() {
  Holds& holds = TheHolds();
  std::lock_guard lock(holds.mutex);
  holds.folders.clear();
}

void RemoveHeldTempFolders() {
  Holds& holds = TheHolds();
  std::lock_guard lock(holds.mutex);
  for (const Held& held : holds.folders) {
    // Only the folder itself, still under its temporary name: not one renamed into place, and
    // not whatever may have taken the name since.
    struct stat atName {};
    struct stat ours {};
    if (lstat(held.path.c_str(), &atName) != 0 || fstat(held.folder.get(), &ours) != 0 ||
        !S_ISDIR(atName.st_mode) || atName.st_dev != ours.st_dev || atName.st_ino != ours.st_ino) {
      continue;
    }
    Log("[Extractor] Removing the temporary folder %s of this failed start\n", held.path.c_str());
    (void)DeleteFolder(held.path);
    if (rmdir(held.path.c_str()) != 0) {
      Log("[Extractor] *************************** Unable to remove %s [%d]\n", held.path.c_str(),
          errno);
    }
  }
  holds.folders.clear();
}

int RemoveUnheldTempFolders(const std::string& masterFolder) {
  UniqueDir dir(opendir(masterFolder.c_str()));
  if (!dir) return 0;
  const int dirFd = dirfd(dir.get());
  // Names first: the folder is changed while it is read otherwise.
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir.get())) {
    if (std::string_view(entry->d_name).starts_with(kTempPrefix)) names.emplace_back(entry->d_name);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = PathJoin(masterFolder, name);
    UniqueFd folder(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      struct stat info {};
      if (fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(info.st_mode) &&
          unlinkat(dirFd, name.c_str(), 0) == 0) {
        Log("[Extractor] Removed %s, which is not a temporary folder of a start\n", path.c_str());
        ++removed;
      }
      continue;
    }
    if (flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
      Log("[Extractor] Keeping the temporary folder %s: a running start holds it\n", path.c_str());
      continue;
    }
    Log("[Extractor] Removing the temporary folder %s, left by a start that did not finish\n",
        path.c_str());
    (void)DeleteFolder(path);
    if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0) {
      ++removed;
    } else {
      Log("[Extractor] *************************** Unable to remove %s [%d]\n", path.c_str(),
          errno);
    }
  }
  return removed;
}
