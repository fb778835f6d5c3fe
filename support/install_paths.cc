// Install locations and version folder names. GetSharedDir runs on the worker (or the
// launcher's main thread) before other threads start; the rest are pure or only list folders.
#include "support/install_paths.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"

namespace {

constexpr std::string_view kPluginSuffix = ".plugin";

// Entries a listing of the folder returns, "." and ".." included; 0 when it cannot be listed.
long CountEntries(std::string_view folder) {
  UniqueDir dir(opendir(std::string(folder).c_str()));
  if (!dir) return 0;
  long count = 0;
  while (readdir(dir.get())) ++count;
  return count;
}

// Creates each missing level of an absolute path, top first.
void MakeFolderLevels(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    (void)MakeFolder(path.substr(0, slash));
  }
  (void)MakeFolder(path);
}

std::string HomeFolder() {
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

}  // namespace

std::string GetSharedDir(std::string_view installType) {
  if (installType == "perm_all") {
    Log("Permanent install for all users\n");
    SetInstallFolderMode(0777);  // shared by every user of the machine by design
    return "/opt";
  }
  Log(installType == "perm_user" ? "Permanent install for current user\n" : "Temporary install\n");
  SetInstallFolderMode(0755);
  std::string home = HomeFolder();
  Log("HomeDir is %s\n", home.c_str());
  std::string shared;
  if (const char* dataHome = getenv("XDG_DATA_HOME"); dataHome && dataHome[0] == '/') {
    shared = dataHome;
  } else if (!home.empty() && home.front() == '/') {
    shared = home + "/.local/share";
  } else {
    Log("ERROR: Unable to get shared dir!");
    ExitFailure();
  }
  MakeFolderLevels(shared);  // existing levels are left alone
  return shared;
}

std::optional<std::string> PickFolder(const std::string& folder, std::string_view component) {
  UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return std::nullopt;
  std::optional<std::string> chosen;
  int64_t best = -1;
  while (dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name.size() <= 2) continue;
    if (name.size() >= kPluginSuffix.size() && name.ends_with(kPluginSuffix)) continue;
    long first = NthIndexOf(name, '-', 1);
    long second = NthIndexOf(name, '-', 2);
    if (first < 0 || second < 0) continue;
    if (name.substr(static_cast<std::size_t>(first) + 1,
                    static_cast<std::size_t>(second - first - 1)) != component) {
      continue;
    }
    int64_t version = FolderVersion(name);
    std::string componentText(component);
    Log("[PickFolder] Folder %s matches %s with version %ld\n", entry->d_name,
        componentText.c_str(), static_cast<long>(version));
    if (version > best) {
      chosen = std::string(name);
      Log("[PickFolder] Set latest to %ld %s\n", static_cast<long>(version), chosen->c_str());
      best = version;
    }
  }
  if (best == -1) return std::nullopt;
  return chosen;
}

int64_t FolderVersion(std::string_view name) {
  long second = NthIndexOf(name, '-', 2);
  long third = NthIndexOf(name, '-', 3);
  if (second < 0 || third < 0) return -1;
  std::string text(name.substr(static_cast<std::size_t>(second) + 1,
                               static_cast<std::size_t>(third - second - 1)));
  // atol rules; strtoll is the defined form of them (saturating instead of overflowing).
  return strtoll(text.c_str(), nullptr, 10);
}

std::string MakeMasterFolderPath(std::string_view sharedDir, std::string_view appName) {
  std::string path = PathJoin(sharedDir, "Brindlex-");
  path += appName;
  return path;
}

std::string MakeVersionFolderPath(std::string_view base, std::string_view component,
                                  std::string_view version) {
  std::string path = PathJoin(base, "Brindlex-");
  path += component;
  path += '-';
  path += version;
  path += "-complete";
  return path;
}

std::string MakeTempFolderPath(std::string_view base) {
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%ld-%ld", static_cast<long>(time(nullptr)),
           CountEntries(base));
  std::string path = PathJoin(base, "BrindlexTemp-");
  path += numbers;
  path += "-app";
  return path;
}

std::string MakeLaunchPropertiesPath(std::string_view folder) {
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%lu-%ld", static_cast<unsigned long>(CurrentTimeMillis()),
           CountEntries(folder));
  std::string path = PathJoin(folder, "BXLaunchProperties-");
  path += numbers;
  return path;
}
