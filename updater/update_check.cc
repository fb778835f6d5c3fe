// The update check, the installation of a newer version and the upkeep (see update_check.h).
#include "updater/update_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "archive/signature.h"
#include "launch/launch_file.h"
#include "net/download_pipelines.h"
#include "net/downloader.h"
#include "net/update_urls.h"
#include "platform/handles.h"
#include "platform/process.h"
#include "support/file_ops.h"
#include "support/install_lock.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/temp_folders.h"
#include "support/text.h"
#include "support/version_record.h"
#include "updater/versions.h"

namespace {

namespace fs = std::filesystem;

// A version file is a few bytes; anything past this is not one.
constexpr int kMaxVersionFileBytes = 1024;

// ---- Shared pieces of the installation flow --------------------------------------------------
// The master folder's install lock, its held temporary folders and their clean-up, and the
// version folder record, as the wrapper uses them.
InstallLock HoldInstallLock(const std::string& master) { return InstallLock::Acquire(master); }
// Made under the lock and held by this process while the download runs without it.
std::string MakeInstallTempFolder(const std::string& master) {
  // Failure becomes an empty path, which CheckAndInstall tests before it uses the folder.
  const std::optional<std::string> folder = CreateTempFolder(master);
  return folder ? *folder : std::string();
}
bool RecordVersionFolder(const std::string& folder) { return WriteVersionRecord(folder); }
void RemoveLeftoverTempFolders(const std::string& master) { (void)RemoveUnheldTempFolders(master); }

// The version file at the URL, in memory: an error status, a larger file than
// kMaxVersionFileBytes or a broken transfer is no version file.
std::optional<std::string> FetchVersionText(const std::string& url, std::string* why) {
  std::shared_ptr<RingBuffer> buffer = RBCreate(4, kDownloadRingCapacity);
  int result = -1;
  DownloadLimits limits;
  limits.maxBytes = kMaxVersionFileBytes;  // a larger answer fails the transfer
  // The thread fills the ring while this one empties it. It holds references to result, limits and
  // buffer, so every way out of this function has to pass the join below.
  std::thread download([&] { result = DownloadURL(url, *buffer, limits); });
  std::string text;
  std::vector<uint8_t> chunk(4096);
  bool tooLong = false;
  for (;;) {
    const int got = RBRead(*buffer, chunk);
    if (got <= 0) break;
    text.append(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(got));
    // The text is measured here as well, so the limit holds for what has been collected, whatever
    // the transfer reports. Exactly 1024 bytes still pass; 1025 do not.
    if (text.size() > static_cast<std::size_t>(kMaxVersionFileBytes)) {
      tooLong = true;
      RBClose(*buffer);  // the downloader drops the rest
      break;
    }
  }
  // The result is written by the other thread and may be read only after this join. Leaving with
  // the thread still joinable would end the process.
  download.join();
  // This is tested before the result because closing the buffer early can make the download itself
  // fail, and the size is then the reason worth logging.
  if (tooLong) {
    *why = "the version file is larger than " + std::to_string(kMaxVersionFileBytes) + " bytes";
    return std::nullopt;
  }
  if (result != 0) {
    *why = "the version file could not be downloaded";
    return std::nullopt;
  }
  return text;
}

std::string RuntimeArchiveURLOf(const std::string& updateURL, const std::string& component,
                                int64_t version) {
  return RuntimeArchiveURL(updateURL, component, std::to_string(version));
}

// Runs the fetch child with its output in the log; its exit status (-1: not run).
int RunFetchChild(const UpdateRequest& request, const std::string& url,
                  const std::string& destination) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  SpawnOptions options;
  options.standardOutput = writeEnd.get();
  options.errorToOutput = true;
  pid_t pid = -1;
  if (SpawnWithOptions({request.tool, "fetch", url, destination, request.publicKeyHex}, &pid,
                       options) != 0) {
    return -1;
  }
  // The child must be left as the only writer. If this copy stayed open, the read loop would never
  // see the end of the pipe after the child is gone.
  writeEnd.reset();
  // Output arrives in pieces that need not end at a line. After "ab\nc" the line "ab" is logged
  // and "c" waits here; a following "d\n" completes it to "cd".
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      Log("[Updater] | %s\n", pending.substr(0, end).c_str());
      pending.erase(0, end + 1);
    }
  }
  if (!pending.empty()) Log("[Updater] | %s\n", pending.c_str());
  // The child is waited for only after its output has been drained: waiting first could hang both,
  // with the child blocked on a full pipe.
  const int status = WaitProcess(pid);
  if (status == -1) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The error_code overload does not throw; a path that is missing or cannot be examined simply
// counts as no file.
bool IsFile(const std::string& path) {
  std::error_code code;
  return fs::is_regular_file(path, code);
}

// Makes the extracted folder what the wrapper makes of the same component, then checks that it
// is one: the application's files executable as the wrapper sets them, the updater's native
// tool executable.
bool PrepareInstalledFolder(const UpdateRequest& request, const std::string& component,
                            const std::string& folder, std::string* why) {
  if (component == kUpdaterComponent) {
    const std::string tool = PathJoin(folder, std::string(kNativeToolName));
    if (!IsFile(PathJoin(folder, std::string(kLaunchFileName))) || !IsFile(tool)) {
      *why = "the archive holds no updater (" + std::string(kLaunchFileName) + " and " +
             std::string(kNativeToolName) + ")";
      return false;
    }
    // The mode is set before the wholeness check, so that the check sees the folder as it will be
    // installed. The application branch below keeps the same order.
    if (chmod(tool.c_str(), 0755) != 0) {
      *why = std::string("its native tool cannot be made executable: ") + std::strerror(errno);
      return false;
    }
    if (!IsWholeUpdaterFolder(folder)) {
      *why = "the updater folder is not whole";
      return false;
    }
    return true;
  }
  if (!IsFile(AppLauncherPath(folder, request.appName))) {
    *why = "the archive holds no application launcher (" + request.appName +
           ".app/Contents/MacOS/launcher)";
    return false;
  }
  ChModTreeAddExec(folder);
  if (!IsStartableAppFolder(folder, request.appName)) {
    *why = "the application folder is not whole";
    return false;
  }
  return true;
}

// The first folder is taken as the newest, which relies on ListVersionFolders returning them
// newest first. With none installed, -1 is below every version from 0 up, so any such offer counts
// as newer.
int64_t NewestInstalled(const std::string& master, const std::string& component) {
  std::vector<VersionFolder> folders = ListVersionFolders(master, component);
  return folders.empty() ? -1 : folders.front().version;
}

}  // namespace

// The checks that need no archive come first, so a refused version costs only the version file.
// The install lock is taken twice, for making the temporary folder and for moving it into place,
// and is free during the download. From the moment the temporary folder exists, each return that
// does not install it removes it.
InstallResult CheckAndInstall(const UpdateRequest& request, const std::string& component) {
  const char* name = component.c_str();
  const std::string url = VersionFileURL(request.updateURL, component, CurrentTimeMillis());
  Log("[Updater] %s: asking %s\n", name, url.c_str());
  std::string why;
  std::optional<std::string> text = FetchVersionText(url, &why);
  // The parser runs only when there is text, so the reason logged below comes from whichever of
  // the two steps failed.
  std::optional<int64_t> offered = text ? ParseSiteVersion(*text, &why) : std::nullopt;
  if (!offered) {
    Log("[Updater] ***** %s: no update: %s\n", name, why.c_str());
    return InstallResult::kFailed;
  }
  const int64_t installed = NewestInstalled(request.master, component);
  Log("[Updater] %s: the site offers version %lld, the newest installed is %lld\n", name,
      static_cast<long long>(*offered), static_cast<long long>(installed));
  if (*offered <= installed) {
    Log("[Updater] %s: nothing newer to install\n", name);
    return InstallResult::kNothingNewer;
  }
  // A version that failed to start is reported as nothing newer and not as a failure, so RunUpdate
  // still returns 0 while the site keeps offering it.
  if (ReadFailedStarts(request.master, component).count(*offered) != 0) {
    Log("[Updater] %s: version %lld failed to start before; not installed again\n", name,
        static_cast<long long>(*offered));
    return InstallResult::kNothingNewer;
  }
  if (request.publicKeyHex.empty()) {
    Log("[Updater] ***** %s: no public key to verify the archive with; nothing is installed\n",
        name);
    return InstallResult::kFailed;
  }

  std::string temp;
  {
    InstallLock lock = HoldInstallLock(request.master);
    (void)lock;
    temp = MakeInstallTempFolder(request.master);
  }
  if (temp.empty()) {
    Log("[Updater] ***** %s: no temporary folder in %s\n", name, request.master.c_str());
    return InstallResult::kFailed;
  }
  const std::string archiveURL = RuntimeArchiveURLOf(request.updateURL, component, *offered);
  Log("[Updater] %s: downloading version %lld from %s into %s\n", name,
      static_cast<long long>(*offered), archiveURL.c_str(), temp.c_str());
  // The archive is fetched in a child because a failed signature check ends the process it happens
  // in. Here that is just a status other than 0, and the check can go on to the next component. A
  // child that could not be run gives -1 and is handled the same way.
  const int status = RunFetchChild(request, archiveURL, temp);
  if (status != 0) {
    Log("[Updater] ***** %s: version %lld was not installed: the archive did not arrive whole "
        "and verified (fetch status %d)\n",
        name, static_cast<long long>(*offered), status);
    (void)RemoveFolderWhole(temp);
    return InstallResult::kFailed;
  }
  Log("[Updater] %s: version %lld downloaded and verified\n", name,
      static_cast<long long>(*offered));
  if (!PrepareInstalledFolder(request, component, temp, &why)) {
    Log("[Updater] ***** %s: version %lld was not installed: %s\n", name,
        static_cast<long long>(*offered), why.c_str());
    (void)RemoveFolderWhole(temp);
    return InstallResult::kFailed;
  }

  // This second lock is held until the function returns, so the repeated version check, the record
  // and the rename are one step to other holders of the lock. Without the repeated check, two
  // starts that downloaded the same version could both try to move it into place.
  InstallLock lock = HoldInstallLock(request.master);
  (void)lock;
  // Another start may have installed it (or a newer one) meanwhile.
  if (NewestInstalled(request.master, component) >= *offered) {
    Log("[Updater] %s: version %lld is installed already\n", name,
        static_cast<long long>(*offered));
    (void)RemoveFolderWhole(temp);
    return InstallResult::kNothingNewer;
  }
  // The record is written while the folder still has its temporary name, so a version folder never
  // appears under its final name without one.
  if (!RecordVersionFolder(temp)) {
    (void)RemoveFolderWhole(temp);
    return InstallResult::kFailed;
  }
  ChMod777(temp);
  const std::string target = PathJoin(request.master, VersionFolderName(component, *offered));
  RenameFolder(temp, target);
  struct stat info {};
  // The move is judged by whether the target can be found afterwards, not by a result of the
  // rename.
  if (stat(target.c_str(), &info) != 0) {
    Log("[Updater] ***** %s: version %lld could not be moved into %s\n", name,
        static_cast<long long>(*offered), target.c_str());
    (void)RemoveFolderWhole(temp);
    return InstallResult::kFailed;
  }
  Log("[Updater] %s: installed version %lld into %s; it runs from the next start\n", name,
      static_cast<long long>(*offered), target.c_str());
  return InstallResult::kInstalled;
}

int RunUpdate(const UpdateRequest& request) {
  Log("[Updater] Update check of %s in %s\n", request.appName.c_str(), request.master.c_str());
  // An installation this user may not change (one for all users, started by another user) is
  // updated by whoever installed it: the site is not asked for what could not be installed.
  if (access(request.master.c_str(), W_OK) != 0) {
    Log("[Updater] %s is not writable by this user: no update check (an installation for all "
        "users is updated by its administrator)\n",
        request.master.c_str());
    Log("[Updater] Update check done\n");
    return 0;
  }
  bool failed = false;
  if (request.updateURL.empty()) {
    Log("[Updater] No update site: nothing to check\n");
  } else {
    // The |= operator does not short-circuit: the updater is still checked after the application's
    // check has failed, and one failure is enough for status 1.
    failed |= CheckAndInstall(request, request.appName) == InstallResult::kFailed;
    if (!request.appOnly) {
      failed |= CheckAndInstall(request, std::string(kUpdaterComponent)) == InstallResult::kFailed;
    }
  }
  // The upkeep runs even without an update site or after a failed check. It comes after both
  // checks, so a version installed just now already counts among the newest.
  if (!request.appOnly) PruneMasterFolder(request);
  Log("[Updater] Update check done%s\n", failed ? " (with failures, see above)" : "");
  return failed ? 1 : 0;
}

// ---- Upkeep ---------------------------------------------------------------------------------

namespace {

// Removes every version folder of the component but the newest `keep` whole ones (those that did
// not fail to start before those that did) and the protected versions. A runtime's bundle twin
// (".plugin") goes with its folder.
void PruneComponent(const std::string& master, const std::string& component,
                    const std::function<bool(const std::string&)>& whole,
                    const std::set<int64_t>& failed, const std::set<int64_t>& protect) {
  std::vector<VersionFolder> folders = ListVersionFolders(master, component);
  // Two passes build the ranking, each keeping the order of the list: whole folders that have not
  // failed, then whole ones that have. With 9, 8, 7, 6 and 9 failed, the ranking is 8, 7, 6, 9 and
  // the two kept are 8 and 7. A failed version stays only when fewer than two good ones exist.
  std::vector<VersionFolder> ranked;
  for (const VersionFolder& folder : folders) {
    if (failed.count(folder.version) == 0 && whole(PathJoin(master, folder.name))) {
      ranked.push_back(folder);
    }
  }
  for (const VersionFolder& folder : folders) {
    if (failed.count(folder.version) != 0 && whole(PathJoin(master, folder.name))) {
      ranked.push_back(folder);
    }
  }
  std::set<std::string> kept;
  for (std::size_t i = 0; i < ranked.size() && i < static_cast<std::size_t>(kKeptVersionFolders);
       ++i) {
    kept.insert(ranked[i].name);
  }
  for (const VersionFolder& folder : folders) {
    // A folder that is not whole was never ranked, so it goes unless it is protected. Protected
    // versions take no place among the kept: if 6 is running in the example above, 8, 7 and 6 all
    // stay.
    if (kept.count(folder.name) != 0 || protect.count(folder.version) != 0) continue;
    const std::string path = PathJoin(master, folder.name);
    Log("[Updater] Removing %s (the newest %d versions of %s stay)\n", path.c_str(),
        kKeptVersionFolders, component.c_str());
    if (RemoveFolderWhole(path) != 0) Log("[Updater] ***** Unable to remove %s\n", path.c_str());
    const std::string twin = path + ".plugin";
    struct stat info {};
    // lstat does not follow links, so a twin that is a link to a missing target is still found and
    // removed. A failed removal is logged and the loop goes on.
    if (lstat(twin.c_str(), &info) == 0 && RemoveFolderWhole(twin) != 0) {
      Log("[Updater] ***** Unable to remove %s\n", twin.c_str());
    }
  }
}

}  // namespace

void PruneMasterFolder(const UpdateRequest& request) {
  // The lock covers the whole upkeep, so no installation can move a folder into place between the
  // listing and the removals. CheckAndInstall has released its own lock by the time RunUpdate gets
  // here.
  InstallLock lock = HoldInstallLock(request.master);
  (void)lock;
  RemoveLeftoverTempFolders(request.master);
  const std::string& app = request.appName;
  std::set<int64_t> protectApp, protectUpdater;
  if (request.runningApp >= 0) protectApp.insert(request.runningApp);
  if (request.runningUpdater >= 0) protectUpdater.insert(request.runningUpdater);
  if (IsComponentName(app)) {
    PruneComponent(
        request.master, app,
        [&](const std::string& folder) { return IsStartableAppFolder(folder, app); },
        ReadFailedStarts(request.master, app), protectApp);
  }
  PruneComponent(request.master, std::string(kUpdaterComponent), IsWholeUpdaterFolder, {},
                 protectUpdater);
  // The runtime must not share a name with the other components. Its test looks for bin/java and
  // it passes no protected versions, so application or updater folders pruned under this rule
  // could be taken for broken and removed, even the running one.
  if (IsComponentName(request.jreName) && request.jreName != app &&
      request.jreName != kUpdaterComponent) {
    PruneComponent(
        request.master, request.jreName,
        [](const std::string& folder) { return IsFile(PathJoin(folder, "bin", "java")); }, {}, {});
  }
  PruneLogFiles(request.master, "Wrapper", kKeptLogFiles);
  PruneLogFiles(request.master, "Updater", kKeptLogFiles);
}

int PruneLogFiles(const std::string& master, const std::string& prefix, int keep) {
  const std::string logs = PathJoin(master, "logs");
  std::vector<std::string> names;
  std::error_code code;
  // With the error code, a missing or unreadable logs folder yields no entries instead of an
  // exception, and the function returns 0.
  for (const auto& entry : fs::directory_iterator(logs, code)) {
    const std::string name = entry.path().filename().string();
    std::error_code kind;
    // is_regular_file follows links, so links are excluded separately. The "-" after the prefix
    // keeps out names that merely begin with the same letters.
    if (name.starts_with(prefix + "-") && name.ends_with(".log") && entry.is_regular_file(kind) &&
        !entry.is_symlink(kind)) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end(), std::greater<>());  // the time stamps sort by time
  int removed = 0;
  // The names are sorted newest first, so the removals start at index keep: of 23 files with keep
  // 20, those at 20, 21 and 22 go. A negative keep is treated as 0 and removes them all.
  for (std::size_t i = static_cast<std::size_t>(std::max(keep, 0)); i < names.size(); ++i) {
    // A file that cannot be removed is passed over and not counted.
    if (::unlink(PathJoin(logs, names[i]).c_str()) == 0) ++removed;
  }
  if (removed > 0) Log("[Updater] Removed %d old %s log files\n", removed, prefix.c_str());
  return removed;
}

int RunFetch(const std::string& url, const std::string& destination,
             const std::string& publicKeyHex) {
  const std::vector<uint8_t> der = HexToBytes(publicKeyHex, publicKeyHex.size() / 2 + 2);
  PublicKey key = LoadPublicKey(der);
  if (!key) {
    Log("[Updater] ***** The public key cannot be loaded: nothing is fetched\n");
    return 1;
  }
  // The key has to be in place before the call below, which is given none: the verification during
  // extraction uses the loaded one. A key that cannot be loaded has already ended the run, before
  // anything is downloaded.
  SetLoadedPublicKey(std::move(key));
  // A failed signature check ends this process with status 1 (and empties the folder).
  if (!StreamURLAndExtract(url, destination)) {
    Log("[Updater] ***** The archive could not be downloaded or decoded: %s\n", url.c_str());
    return 1;
  }
  return 0;
}
