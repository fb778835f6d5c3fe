// File and folder operations of the installation flow, with their log lines. No shell is run:
// chmod and the commands of ReadCommandOutput are started from argument vectors.
// Threads: the worker (all operations); an extractor thread (MakeFolder, FileExists,
// ChModTree755, DeleteFolder). The install folder mode is written once by GetSharedDir before
// those threads start and read by all; it is atomic so a late write is still well-defined.
// The copy buffer is per thread (allocated once for the worker), so copies never share it.
#include "support/file_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <span>
#include <string_view>
#include <thread>

#include "platform/handles.h"
#include "platform/move.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::size_t kCopyBufferBytes = 50000;
constexpr std::size_t kCommandOutputBytes = 10000;  // result text, its NUL included
constexpr int kRenameRetries = 10;
constexpr auto kRenameRetryWait = std::chrono::milliseconds(300);
constexpr char kChModTool[] = "/bin/chmod";

std::atomic<mode_t> installFolderMode{0755};

// Paths the system builds are at most kMaxPathBytes with their NUL; longer ones are refused
// before anything touches the file system.
bool PathFits(const std::string& path, const char* operation) {
  if (path.size() + 1 <= kMaxPathBytes) return true;
  Log("[Utils] *************************** %s refuses a path of %zu bytes (at most %zu): %s\n",
      operation, path.size(), kMaxPathBytes - 1, path.c_str());
  return false;
}

// rename that never replaces an existing name; a file system without RENAME_NOREPLACE gets
// the plain rename (the name was free a moment ago).
int RenameNoReplace(const std::string& from, const std::string& to) {
  int result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (result != 0 && errno == EINVAL) result = rename(from.c_str(), to.c_str());
  return result;
}

bool IsDots(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The path as chmod must receive it: one that begins with "-" would read as an option.
std::string OperandPath(const std::string& path) {
  return !path.empty() && path.front() == '-' ? "./" + path : path;
}

// The "[ChMod] Executing" line: the command as one line, the path in double quotes.
void LogChMod(const std::vector<std::string>& options, const std::string& path) {
  std::string text = "chmod";
  for (const std::string& option : options) text += " " + option;
  text += " \"" + path + "\"";
  Log("[ChMod] Executing %s\n", text.c_str());
}

std::string InstallModeText() {
  char mode[8];
  snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(InstallFolderMode()));
  return mode;
}

void RunChMod(std::vector<std::string> options, const std::string& path) {
  if (!PathFits(path, "ChMod")) return;
  LogChMod(options, path);
  std::vector<std::string> argv{kChModTool};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(OperandPath(path));
  (void)RunAndWait(argv);  // the tool's exit status is not used
}

std::vector<char>& CopyBuffer() {
  thread_local std::vector<char> buffer(kCopyBufferBytes);
  return buffer;
}

// Copies one file's contents; `tag` is the component tag of the caller's messages. 0 on
// success. A read or write failure (a full disk, say) fails the copy rather than leave a
// truncated file reported as copied.
int CopyContents(const std::string& source, const std::string& destination, const char* tag) {
  UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    Log("%s *************************** Unable to open source file for copy %s\n", tag,
        source.c_str());
    return 1;
  }
  // The copy is executable when the source is, and never writable by others.
  struct stat source_info {};
  const bool executable = fstat(in.get(), &source_info) == 0 && (source_info.st_mode & 0111) != 0;
  UniqueFd out(open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                    executable ? 0755 : 0644));
  if (!out) {
    Log("%s *************************** Unable to open destination file for copy %s\n", tag,
        destination.c_str());
    return 1;
  }
  std::vector<char>& buffer = CopyBuffer();
  for (;;) {
    ssize_t got = read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Log("%s *************************** Unable to read source file for copy %s [%d]\n", tag,
          source.c_str(), errno);
      return 1;
    }
    if (got == 0) break;
    std::span<const char> pending(buffer.data(), static_cast<std::size_t>(got));
    while (!pending.empty()) {
      ssize_t put = write(out.get(), pending.data(), pending.size());
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) {
        Log("%s *************************** Unable to write destination file for copy %s [%d]\n",
            tag, destination.c_str(), errno);
        return 1;
      }
      pending = pending.subspan(static_cast<std::size_t>(put));
    }
  }
  if (!out.close()) {
    Log("%s *************************** Unable to write destination file for copy %s [%d]\n", tag,
        destination.c_str(), errno);
    return 1;
  }
  return 0;
}

// Empties the folder open as `folderFd` (taken over; shown as `path` in the log). Entries are
// opened relative to their folder and never through a symbolic link, so a link swapped in for a
// folder while this runs is removed as a link and nothing outside the tree is touched. One
// descriptor per level is open at a time.
int DeleteFolderAt(int folderFd, const std::string& path) {
  UniqueDir dir(folderFd >= 0 ? fdopendir(folderFd) : nullptr);
  if (!dir) {
    if (folderFd >= 0) close(folderFd);
    Log("[DeleteFolder] Deleting from '%s' is NULL\n", path.c_str());
    return 1;
  }
  const int dirFd = dirfd(dir.get());
  while (dirent* entry = readdir(dir.get())) {
    if (IsDots(entry->d_name)) continue;
    std::string child = PathJoin(path, entry->d_name);
    struct stat info {};
    bool isFolder =
        fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    if (isFolder) {
      Log("Deleting DIR %s\n", child.c_str());
      int result = 1;
      if (PathFits(child, "DeleteFolder")) {
        result = DeleteFolderAt(
            openat(dirFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), child);
      }
      if (result == 0) {
        (void)unlinkat(dirFd, entry->d_name, AT_REMOVEDIR);
      } else {
        Log("Failed to delete %s\n", child.c_str());
      }
    } else {
      Log("Deleting FILE %s\n", child.c_str());
      if (unlinkat(dirFd, entry->d_name, 0) != 0) {
        Log("Failed to delete file %s\n", child.c_str());
      }
    }
  }
  return 0;
}

// RemoveOthersWriteAccess for the entry open as `fd` (taken over). Only a folder that had the
// access is listed: installs made that way had it on every folder, so a tree that never had it
// (or was mended once) costs one fstat.
int TightenAt(UniqueFd fd, const std::string& path) {
  struct stat info {};
  if (!fd || fstat(fd.get(), &info) != 0 || (info.st_mode & 022) == 0) return 0;
  int changed = 0;
  if (fchmod(fd.get(), info.st_mode & 07755) == 0) {
    Log("[Utils] Removed the write access of other users from %s\n", path.c_str());
    ++changed;
  }
  if (!S_ISDIR(info.st_mode)) return changed;
  UniqueDir dir(fdopendir(fd.release()));
  if (!dir) return changed;
  const int dirFd = dirfd(dir.get());
  while (dirent* entry = readdir(dir.get())) {
    if (IsDots(entry->d_name)) continue;
    struct stat child {};
    if (fstatat(dirFd, entry->d_name, &child, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if ((child.st_mode & 022) == 0 || !(S_ISDIR(child.st_mode) || S_ISREG(child.st_mode))) {
      continue;
    }
    // Opened, never followed: a link swapped in meanwhile fails to open.
    UniqueFd next(openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    changed += TightenAt(std::move(next), PathJoin(path, entry->d_name));
  }
  return changed;
}

}  // namespace

int RemoveOthersWriteAccess(const std::string& folder) {
  if (!PathFits(folder, "RemoveOthersWriteAccess")) return 0;
  return TightenAt(UniqueFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), folder);
}

void SetInstallFolderMode(mode_t mode) { installFolderMode.store(mode & 07777); }
mode_t InstallFolderMode() { return installFolderMode.load(); }

int FileExists(const std::string& path) {
  if (!PathFits(path, "FileExists")) return 0;
  // Non-blocking, so that a named pipe in the way answers at once instead of waiting for a writer.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd) {
    Log("[Utils] File exists: %s\n", path.c_str());
    return 1;
  }
  Log("[Utils] File does NOT exist: %s\n", path.c_str());
  return 0;
}

int MakeFolder(const std::string& path) {
  if (!PathFits(path, "MakeFolder")) return -1;
  // An existing folder is left as it is, even one this user may not list: running chmod on it
  // would change the mode of a folder the install does not own.
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  int result = mkdir(path.c_str(), InstallFolderMode()) == 0 ? 0 : -1;
  ChMod777(path);  // the creation mask applies to mkdir; chmod gives the folder its real mode
  return result;
}

int MakeFolderAt(int parentFd, const std::string& name, const std::string& path) {
  if (!PathFits(path, "MakeFolder")) return -1;
  struct stat info {};
  if (fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)) {
    return 0;
  }
  const mode_t mode = InstallFolderMode();
  const bool made = mkdirat(parentFd, name.c_str(), mode) == 0;
  // The same line as MakeFolder's chmod run; the mode is set through the new folder's own
  // descriptor (opened without following a link), so a name swapped meanwhile is never chmod'ed.
  LogChMod({InstallModeText()}, path);
  if (!made) return -1;
  UniqueFd folder(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder) (void)fchmod(folder.get(), mode);
  return 0;
}

int DeleteFolder(const std::string& folder) {
  if (!PathFits(folder, "DeleteFolder")) return 1;
  return DeleteFolderAt(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder);
}

int CopyFolder(const std::string& source, const std::string& destination) {
  if (!PathFits(source, "CopyFolder") || !PathFits(destination, "CopyFolder")) return 1;
  UniqueDir dir(opendir(source.c_str()));
  if (!dir) {
    Log("[CopyFolder] SourceDir from '%s' is NULL\n", source.c_str());
    return 1;
  }
  while (dirent* entry = readdir(dir.get())) {
    if (IsDots(entry->d_name)) continue;
    std::string from = PathJoin(source, entry->d_name);
    std::string to = PathJoin(destination, entry->d_name);
    // Links are followed: a link is copied as what it points to. A link loop ends at the
    // path limit.
    struct stat info {};
    bool isFolder = stat(from.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (isFolder) {
      Log("[CopyFolder] Copying DIR %s\n", to.c_str());
      int made = MakeFolder(to);
      if (made != 0) {
        Log("[CopyFolder] *************************** Failed to copy %s to %s (could not create "
            "target folder)\n",
            from.c_str(), to.c_str());
        return made;
      }
      int copied = CopyFolder(from, to);
      if (copied != 0) {
        Log("[CopyFolder] *************************** Failed to copy %s to %s\n", from.c_str(),
            to.c_str());
        return copied;
      }
    } else {
      Log("[CopyFolder] Copying FILE %s\n", to.c_str());
      if (!PathFits(from, "CopyFolder") || !PathFits(to, "CopyFolder")) return 1;
      int copied = CopyContents(from, to, "[CopyFolder]");
      if (copied != 0) return copied;
    }
  }
  return 0;
}

void CopyFile(const std::string& source, const std::string& destination) {
  Log("[Extractor] Copying FILE %s\n", destination.c_str());
  if (!PathFits(source, "CopyFile") || !PathFits(destination, "CopyFile")) return;
  (void)CopyContents(source, destination, "[Extractor]");
}

std::string TransientFolderBeside(const std::string& path, const char* purpose) {
  static std::atomic<unsigned> serial{0};
  const std::string parent = ParentPath(path);
  for (;;) {
    std::string name = "BrindlexTemp-" + std::to_string(time(nullptr)) + "-" +
                       std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + purpose;
    std::string candidate = parent.empty() ? name : PathJoin(parent, name);
    struct stat info {};
    if (lstat(candidate.c_str(), &info) != 0) return candidate;
  }
}

std::string CreateTransientFolderBeside(const std::string& path, const char* purpose) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TransientFolderBeside(path, purpose);
    // mkdir fails on any existing name, a link included: nothing is ever made through one.
    if (mkdir(candidate.c_str(), InstallFolderMode()) == 0) {
      (void)chmod(candidate.c_str(), InstallFolderMode());  // the creation mask applied to mkdir
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  Log("[Utils] *************************** Unable to create a folder beside %s [%d]\n",
      path.c_str(), errno);
  return {};
}

namespace {
constexpr std::string_view kPartialPrefix = ".partial-";
}  // namespace

std::string PartialFileBeside(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return folder + std::string(kPartialPrefix) + std::to_string(getpid()) + "-" + name;
}

int RemoveStalePartialFiles(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view candidate = entry->d_name;
    if (!candidate.starts_with(kPartialPrefix)) continue;
    candidate.remove_prefix(kPartialPrefix.size());
    const std::size_t dash = candidate.find('-');
    if (dash == 0 || dash == std::string_view::npos || candidate.substr(dash + 1) != name) continue;
    pid_t writer = 0;
    const std::string_view digits = candidate.substr(0, dash);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), writer);
    if (error != std::errc() || end != digits.data() + digits.size() || writer <= 0) continue;
    // A writer that still runs (or cannot be asked) keeps its file.
    if (writer == getpid() || kill(writer, 0) == 0 || errno != ESRCH) continue;
    // unlinkat without AT_REMOVEDIR removes a file or a link as itself, never a folder.
    if (unlinkat(dirfd(dir.get()), entry->d_name, 0) == 0) {
      Log("[Utils] Removed %s%s, left by a writer that no longer runs\n", folder.c_str(),
          entry->d_name);
      ++removed;
    }
  }
  return removed;
}

int RemoveFolderWhole(const std::string& folder) {
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return 0;
  std::string aside = TransientFolderBeside(folder, "old");
  // No-replace: a name taken meanwhile (by a link, say) is never renamed over.
  if (RenameNoReplace(folder, aside) != 0) aside = folder;
  return RemoveMovedAside(aside);
}

int RemoveMovedAside(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  // A link that stood at the name goes as a link: what it points to is not the install's.
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str());
  (void)DeleteFolder(path);
  return rmdir(path.c_str());
}

void RenameFolder(const std::string& from, const std::string& to) {
  LogWorkingDir();
  if (!PathFits(from, "RenameFolder") || !PathFits(to, "RenameFolder")) return;
  // The old target stays whole under another name until the new one has taken its place.
  std::string aside;
  struct stat target {};
  if (lstat(to.c_str(), &target) == 0 && S_ISLNK(target.st_mode)) {
    // A link at the name the installer chose is never followed: it goes, and the folder takes
    // its place.
    Log("[Rename] The target is a symbolic link. Removing the link.\n");
    (void)unlink(to.c_str());
  } else if (FileExists(to)) {
    Log("[Rename] The target already exists. Deleting.\n");
    aside = TransientFolderBeside(to, "old");
    if (RenameNoReplace(to, aside) != 0) {
      aside.clear();
      (void)DeleteFolder(to);
    }
  }
  auto finish = [&](bool placed) {
    if (aside.empty()) return;
    if (placed || rename(aside.c_str(), to.c_str()) != 0) (void)RemoveMovedAside(aside);
  };
  bool renamed = rename(from.c_str(), to.c_str()) == 0;
  int lastError = renamed ? 0 : errno;
  for (int attempt = 1; !renamed && attempt <= kRenameRetries; ++attempt) {
    Log("[Rename] Could not rename '%s' to '%s' [%d]\n", from.c_str(), to.c_str(), lastError);
    std::string moveError;
    if (MoveItem(from, to, &moveError)) {
      Log("[Rename] OSX Rename worked.\n");
      renamed = true;
      break;
    }
    SystemLog("[Rename] Unable to move item: %s", moveError.c_str());
    std::this_thread::sleep_for(kRenameRetryWait);
    renamed = rename(from.c_str(), to.c_str()) == 0;
    if (!renamed) lastError = errno;
  }
  if (!renamed) {
    Log("[Rename] [FAIL] Could not rename '%s' to '%s' [%d]\n", from.c_str(), to.c_str(),
        lastError);
    Log("[Rename] Can do no better than a copy on this filesystem\n");
    // Copied under a name beside the target, which appears only once the copy is whole.
    const std::string copy = CreateTransientFolderBeside(to, "copy");
    Log("[Rename] Created folder %s\n", to.c_str());
    if (copy.empty() || CopyFolder(from, copy) != 0 || rename(copy.c_str(), to.c_str()) != 0) {
      Log("[Rename] Copy failed too! Severe filesystem issues.\n");
      (void)RemoveFolderWhole(copy);
      finish(false);
      return;
    }
    finish(true);
    Log("[Rename] Copied %s to %s\n", from.c_str(), to.c_str());
    return;
  }
  finish(true);
  Log("[Rename] File '%s' renamed to '%s'\n", from.c_str(), to.c_str());
}

void ChMod777(const std::string& path) {
  struct stat info {};
  // A file that nothing runs needs no executable bits: 0644.
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) == 0) {
    RunChMod({"644"}, path);
    return;
  }
  RunChMod({InstallModeText()}, path);
}

void ChModTree755(const std::string& path) { RunChMod({"-R", "755"}, path); }

void ChModTreeAddExec(const std::string& path) { RunChMod({"-R", "a+x"}, path); }

std::optional<std::string> ReadCommandOutput(const std::vector<std::string>& argv,
                                             bool includeErrorOutput) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  SpawnOptions options;
  options.searchPath = true;
  options.standardOutput = writeEnd.get();
  options.errorToOutput = includeErrorOutput;
  pid_t pid = 0;
  if (SpawnWithOptions(argv, &pid, options) != 0) return std::nullopt;
  writeEnd.reset();  // the child holds the only write end now: end of file when it is done

  std::string output;
  char chunk[4096];
  for (;;) {
    ssize_t got = read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Keep what fits the 10,000-byte result; drain the rest so the child never blocks.
    std::size_t room = kCommandOutputBytes - 1 - output.size();
    output.append(chunk, std::min(room, static_cast<std::size_t>(got)));
  }
  readEnd.reset();
  (void)WaitProcess(pid);  // the exit status is not used
  while (!output.empty() &&
         (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) {
    output.pop_back();
  }
  return output;
}
