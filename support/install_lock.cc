// InstallLock: an exclusive flock on the master folder's lock file.
#include "support/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/log.h"
#include "support/text.h"

InstallLock InstallLock::Acquire(const std::string& masterFolder) {
  const std::string path = PathJoin(masterFolder, kInstallLockName);
  // flock needs no write access: a user who may only read an installation for all users still
  // waits for the one who installs it.
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file) file = UniqueFd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  InstallLock lock;
  if (!file) {
    Log("[Extractor] Cannot open the install lock %s [%d]; going on without it\n", path.c_str(),
        errno);
    return lock;
  }
  if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    Log("[Extractor] Another start is installing into %s; waiting for it to finish\n",
        masterFolder.c_str());
    const auto start = std::chrono::steady_clock::now();
    int result;
    while ((result = flock(file.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
      Log("[Extractor] Cannot take the install lock %s [%d]; going on without it\n", path.c_str(),
          errno);
      return lock;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    Log("[Extractor] The other start is done (waited %lld ms); deciding afresh\n",
        static_cast<long long>(waited.count()));
  }
  lock.file_ = std::move(file);
  return lock;
}

void InstallLock::Release() { file_.reset(); }
