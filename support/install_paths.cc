// Install locations and version folder names. GetSharedDir runs on the worker (or the
// launcher's main thread) before other threads start; the rest are pure or only list folders.
#include "support/install_paths.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/handles.h"
#include "support/file_ops.h"
#include "support/log.h"
#include "support/text.h"
#include "support/version_record.h"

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
    return "/opt";
  }
  Log(installType == "perm_user" ? "Permanent install for current user\n" : "Temporary install\n");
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

namespace {

struct Candidate {
  int64_t version;
  std::string name;
};

// The matching entries in listing order, with the log lines of the search; `best` is the index
// of the one a plain pick chooses, or -1.
std::vector<Candidate> MatchingEntries(const std::string& folder, std::string_view component,
                                       long& best) {
  std::vector<Candidate> found;
  best = -1;
  UniqueDir dir(opendir(folder.c_str()));
  if (!dir) return found;
  int64_t bestVersion = -1;
  const std::string componentText(component);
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
    Log("[PickFolder] Folder %s matches %s with version %ld\n", entry->d_name,
        componentText.c_str(), static_cast<long>(version));
    found.push_back({version, std::string(name)});
    if (version > bestVersion) {
      Log("[PickFolder] Set latest to %ld %s\n", static_cast<long>(version), entry->d_name);
      bestVersion = version;
      best = static_cast<long>(found.size()) - 1;
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> PickFolder(const std::string& folder, std::string_view component) {
  long best = -1;
  std::vector<Candidate> found = MatchingEntries(folder, component, best);
  if (best < 0) return std::nullopt;
  return std::move(found[static_cast<std::size_t>(best)].name);
}

std::optional<std::string> PickFolder(const std::string& folder, std::string_view component,
                                      const std::function<bool(const std::string&)>& accept) {
  long best = -1;
  std::vector<Candidate> found = MatchingEntries(folder, component, best);
  // Highest version first; among equal versions the listing order, as in the plain pick.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.version > b.version; });
  for (Candidate& candidate : found) {
    if (candidate.version < 0) break;
    if (accept(candidate.name)) return std::move(candidate.name);
    Log("[PickFolder] Passing over %s\n", candidate.name.c_str());
  }
  return std::nullopt;
}

bool IsWholeVersionFolder(const std::string& path) {
  return CheckVersionRecord(path) != RecordCheck::kDiffers;
}

std::optional<std::string> PickUpdaterFolder(const std::string& masterFolder) {
  return PickFolder(masterFolder, "Brindlex", [&masterFolder](const std::string& name) {
    const std::string folder = PathJoin(masterFolder, name);
    // A folder without its launch file (an install that ended half-way) cannot be run.
    if (!FileExists(PathJoin(folder, std::string(kLaunchFileName)))) {
      Log("[PickFolder] The updater folder %s has no launch file\n", name.c_str());
      return false;
    }
    return IsWholeVersionFolder(folder);
  });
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

std::string MakeLaunchPropertiesPath(std::string_view folder) {
  char numbers[64];
  snprintf(numbers, sizeof numbers, "%lu-%ld", static_cast<unsigned long>(CurrentTimeMillis()),
           CountEntries(folder));
  std::string path = PathJoin(folder, "BXLaunchProperties-");
  path += numbers;
  return path;
}
