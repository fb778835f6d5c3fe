// Version folders, whole-folder checks, failed-start records and site version files.
#include "updater/versions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "launch/launch_file.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"
#include "support/update_site.h"
#include "support/version_record.h"

namespace {

namespace fs = std::filesystem;

// Reads and writes what a master folder says about a component's versions: folder names,
// completeness checks, failed-start records and the text of site version files. Nothing is cached,
// so each call sees the disk as it is. Numbers are parsed under one rule throughout: from_chars
// must consume the whole text without overflow, and AllDigits refuses the minus sign that
// from_chars would accept. Failures come back as an empty result or false rather than as a message
// to the user.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The regular-file test matters because a directory passes X_OK when it may be searched. stat
// follows symbolic links, so a link to an executable file counts.
bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A folder whose record lists a file it lost or that changed is not whole; one without a record
// (installed by an older build) is judged by the files it must hold alone.
bool RecordAllowsFolder(const std::string& folder) {
  return CheckVersionRecord(folder) != RecordCheck::kDiffers;
}

std::string FailedStartsPath(const std::string& master, std::string_view component) {
  return PathJoin(master, "BXApps", "FailedStarts-" + std::string(component));
}

}  // namespace

// A dash would make folder names ambiguous: component "App-1" at version 2 gives
// "Brindlex-App-1-2-complete", which also begins with the prefix of "App". A slash would turn the
// name into a path.
bool IsComponentName(std::string_view name) {
  return !name.empty() && name.find_first_of("-/") == std::string_view::npos;
}

std::string VersionFolderName(std::string_view component, int64_t version) {
  return "Brindlex-" + std::string(component) + "-" + std::to_string(version) + "-complete";
}

std::vector<VersionFolder> ListVersionFolders(const std::string& master,
                                              std::string_view component) {
  std::vector<VersionFolder> folders;
  const std::string prefix = "Brindlex-" + std::string(component) + "-";
  constexpr std::string_view suffix = "-complete";
  std::error_code code;
  // With the error code passed, a master folder that cannot be opened gives an empty list instead
  // of an exception.
  for (const auto& entry : fs::directory_iterator(master, code)) {
    const std::string name = entry.path().filename().string();
    // Prefix and suffix can share a dash. "Brindlex-App-complete" passes both name tests with 21
    // characters, while prefix and suffix need 13 + 9 = 22. Without the length test the
    // subtraction below would wrap around.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() <= prefix.size() + suffix.size()) {
      continue;
    }
    const std::string_view digits =
        std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int64_t version = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), version);
    if (!AllDigits(digits) || error != std::errc() || end != digits.data() + digits.size())
      continue;
    std::error_code kind;
    // is_directory follows links, so a link to a folder needs the second test to be left out.
    if (!entry.is_directory(kind) || entry.is_symlink(kind)) continue;
    folders.push_back({version, name});
  }
  std::sort(folders.begin(), folders.end(),
            [](const VersionFolder& a, const VersionFolder& b) { return a.version > b.version; });
  return folders;
}

std::string AppLauncherPath(const std::string& folder, std::string_view appName) {
  return PathJoin(folder, std::string(appName) + ".app", "Contents", "MacOS", "launcher");
}

// The launcher is tested first, so the record is not checked for a folder that lacks it.
bool IsStartableAppFolder(const std::string& folder, std::string_view appName) {
  return IsExecutableFile(AppLauncherPath(folder, appName)) && RecordAllowsFolder(folder);
}

bool IsWholeUpdaterFolder(const std::string& folder) {
  std::error_code code;
  return fs::is_regular_file(PathJoin(folder, std::string(kLaunchFileName)), code) &&
         IsExecutableFile(PathJoin(folder, std::string(kNativeToolName))) &&
         RecordAllowsFolder(folder);
}

// Lines that are not plain numbers are skipped one by one, so a damaged line does not lose the
// others. If the file cannot be opened, the first getline fails and the set stays empty.
std::set<int64_t> ReadFailedStarts(const std::string& master, std::string_view component) {
  std::set<int64_t> versions;
  std::ifstream in(FailedStartsPath(master, component));
  for (std::string line; std::getline(in, line);) {
    int64_t version = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), version);
    if (error == std::errc() && end == line.data() + line.size() && AllDigits(line)) {
      versions.insert(version);
    }
  }
  return versions;
}

bool MarkFailedStart(const std::string& master, std::string_view component, int64_t version,
                     bool failed) {
  std::set<int64_t> versions = ReadFailedStarts(master, component);
  // Returns early when the record already says what is asked. With {2, 10} on disk, adding 10 or
  // removing 5 is a success that writes nothing.
  if (failed ? !versions.insert(version).second : versions.erase(version) == 0) return true;
  const std::string path = FailedStartsPath(master, component);
  (void)MakeFolder(PathJoin(master, "BXApps"));
  (void)RemoveStalePartialFiles(path);
  // The new content goes to a file beside the record and is then renamed over it, so a reader
  // finds the old list or the new one, not half of one.
  const std::string partial = PartialFileBeside(path);
  {
    std::ofstream out(partial, std::ios::trunc);
    for (int64_t v : versions) out << v << "\n";
    // Flushing brings buffered write errors, such as a full disk, into the stream state before it
    // is tested. The block then closes the file ahead of the rename.
    out.flush();
    if (!out) {
      Log("[Updater] ***** Unable to write %s\n", partial.c_str());
      std::remove(partial.c_str());
      return false;
    }
  }
  if (std::rename(partial.c_str(), path.c_str()) != 0) {
    Log("[Updater] ***** Unable to replace %s\n", path.c_str());
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

// `why` must point to a string; it is written on failure and left alone on success. Leading zeros
// are accepted, so "0042" gives 42.
std::optional<int64_t> ParseSiteVersion(std::string_view text, std::string* why) {
  const std::string_view version = ReadVersionText(text);
  if (version.empty()) {
    *why = "the version file names no version";
    return std::nullopt;
  }
  if (version.size() > kMaxVersionTextLength) {
    *why = "the version file's version is longer than 50 characters";
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [stop, error] =
      std::from_chars(version.data(), version.data() + version.size(), value);
  // A number too large for int64_t is within the length limit at 20 digits but fails here through
  // `error`, with the same reason text as "2a".
  if (!AllDigits(version) || error != std::errc() || stop != version.data() + version.size()) {
    *why = "the version file's version is not a whole number: '" + std::string(version) + "'";
    return std::nullopt;
  }
  return value;
}
