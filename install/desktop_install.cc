// Keeping the bundle and registering it: decide from what is there (the kept bundle, the
// record), then copy and register. The copy goes through a folder beside the kept bundle that
// is renamed over it, so a run cut off while copying leaves the old kept bundle (or none) and a
// temporary folder that no folder search picks.
#include "install/desktop_install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/bundle_identity.h"
#include "ui/desktop_registration.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

bool CopyFileContents(int in, int out) {
  // In the kernel, and shared on file systems that can share extents.
  for (;;) {
    const ssize_t copied = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (copied == 0) return true;
    if (copied > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return false;
    }
    break;  // not across these file systems: plain reads and writes from where it stopped
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (char* at = buffer.data(); got > 0;) {
      const ssize_t put = write(out, at, static_cast<size_t>(got));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      at += put;
      got -= put;
    }
  }
}

// `mayLink`: a file of the user's own that already has the mode it gets is linked, not copied
// (the kept bundle then takes no room while the download exists, and the first start copies
// nothing): only for an install of the user's own, never for one shared by all users, whose
// files the user must not be able to change.
bool CopyTree(const std::string& from, const std::string& to, bool mayLink) {
  UniqueDir dir(opendir(from.c_str()));
  if (!dir) {
    Log("[Desktop] Cannot read %s: %s\n", from.c_str(), std::strerror(errno));
    return false;
  }
  while (dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string source = PathJoin(from, name);
    const std::string target = PathJoin(to, name);
    struct stat info {};
    bool copied = lstat(source.c_str(), &info) == 0;
    if (!copied) {
      // Gone while copying: the tree is not what it was.
    } else if (S_ISDIR(info.st_mode)) {
      copied = mkdir(target.c_str(), 0755) == 0 && CopyTree(source, target, mayLink);
    } else if (S_ISLNK(info.st_mode)) {
      char link[PATH_MAX];
      const ssize_t length = readlink(source.c_str(), link, sizeof link - 1);
      copied = length >= 0 &&
               symlink(std::string(link, static_cast<size_t>(length)).c_str(), target.c_str()) == 0;
    } else if (S_ISREG(info.st_mode)) {
      const mode_t mode = (info.st_mode & 0111) ? 0755 : 0644;
      if (mayLink && info.st_uid == geteuid() && (info.st_mode & 07777) == mode &&
          link(source.c_str(), target.c_str()) == 0) {
        continue;
      }
      UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
      UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      copied = in && out && fchmod(out.get(), mode) == 0 && CopyFileContents(in.get(), out.get()) &&
               out.close();
    }  // anything else (a socket, a device) has no place in a bundle and is left out
    if (!copied) {
      Log("[Desktop] Cannot copy %s to %s: %s\n", source.c_str(), target.c_str(),
          std::strerror(errno));
      return false;
    }
  }
  return true;
}

}  // namespace

std::string KeptBundlePath(const std::string& masterFolder, const std::string& bundleFolder) {
  std::string_view name = bundleFolder;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  return PathJoin(masterFolder, name.substr(name.rfind('/') + 1));
}

bool ReplaceKeptBundle(const std::string& bundleFolder, const std::string& target, bool mayLink) {
  const std::string partial = TransientFolderBeside(target, "bundle");
  if (mkdir(partial.c_str(), 0755) != 0 || !CopyTree(bundleFolder, partial, mayLink)) {
    (void)RemoveFolderWhole(partial);
    return false;
  }
  RenameFolder(partial, target);
  if (IsFolder(partial)) {  // the rename reports only in its log
    (void)RemoveFolderWhole(partial);
    return false;
  }
  return IsFolder(target);
}

void PlaceOnDesktop(const ExtractorState& state, bool installedSomething) {
  const std::string& installType = state.fields.installType;
  if (installType != "perm_user" && installType != "perm_all") {
    Log("[Desktop] A temporary install is neither kept nor put on the desktop\n");
    return;
  }
  // Without the install lock this start may not write the master folder (an install for all
  // users started by another user): what is there stays as its installer left it.
  if (!state.installLock.held()) {
    Log("[Desktop] The master folder is not this start's to change; the desktop stays as it is\n");
    return;
  }
  // The bundle the wrapper really lies in, whatever link it was started through.
  const std::string executable = RealPath(state.absoluteWrapperPath);
  const std::string bundle = BundleFolderOfExecutable(executable);
  if (bundle.empty()) {
    Log("[Desktop] The wrapper %s is not inside a bundle; nothing to keep or put on the "
        "desktop\n",
        state.absoluteWrapperPath.c_str());
    return;
  }
  const std::string kept = KeptBundlePath(state.masterFolder, bundle);
  const std::string keptExecutable = kept + executable.substr(bundle.size());
  const std::string record = DesktopRecordPath(state.masterFolder);
  bool replaced = false;
  if (RealPath(kept) != bundle && (installedSomething || !IsFolder(kept))) {
    Log("[Desktop] Keeping the bundle %s as %s\n", bundle.c_str(), kept.c_str());
    replaced = ReplaceKeptBundle(bundle, kept, installType != "perm_all");
    if (!replaced) Log("[Desktop] ***************************** Unable to keep the bundle\n");
  }
  if (!FileExists(keptExecutable)) {
    Log("[Desktop] No bundle is kept in the master folder; not put on the desktop\n");
    return;
  }
  if (installedSomething || replaced || !IsRegisteredOnDesktop(record)) {
    (void)RegisterOnDesktop(
        {kept, keptExecutable, record, installType == "perm_all", state.sharedDir});
  }
}
