// The updater's view of a master folder: the version folders of a component, which of them are
// whole, the record of versions that failed to start, and the site's version files. Used by the
// start and by the update check; no state is kept between calls.
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The updater's own component name in version folder names and on the update site.
inline constexpr std::string_view kUpdaterComponent = "Brindlex";
// The native tool in every version folder of the built-in updater (its "lzma64" is the LZMA
// tool every updater folder carries, which this updater does not use).
inline constexpr std::string_view kNativeToolName = "bxupdate";

struct VersionFolder {
  int64_t version = 0;
  std::string name;  // the entry name, "Brindlex-<component>-<version>-complete"
};

// Every folder of the master folder named exactly "Brindlex-<component>-<digits>-complete"
// (not the ".plugin" bundle twin of a runtime), newest first.
std::vector<VersionFolder> ListVersionFolders(const std::string& master,
                                              std::string_view component);
// A name that can stand as a component of version folder names: not empty, no "-" or "/".
bool IsComponentName(std::string_view name);
// The folder's name for a version.
std::string VersionFolderName(std::string_view component, int64_t version);

// An application version folder that can be started: its launcher is there and the folder is
// whole (its record, where it has one, matches).
bool IsStartableAppFolder(const std::string& folder, std::string_view appName);
// An updater version folder that the wrapper can start: its launch file, its native tool and
// a matching record.
bool IsWholeUpdaterFolder(const std::string& folder);
// The launcher of an application version folder: <folder>/<app>.app/Contents/MacOS/launcher.
std::string AppLauncherPath(const std::string& folder, std::string_view appName);

// Versions of a component that did not start, in master/BXApps/FailedStarts-<component> (one
// decimal version a line). A missing or unreadable file is an empty set.
std::set<int64_t> ReadFailedStarts(const std::string& master, std::string_view component);
// Adds or removes a version; the file is replaced whole. False (logged) when it cannot be
// written (a master folder this user may not write).
bool MarkFailedStart(const std::string& master, std::string_view component, int64_t version,
                     bool failed);

// The version a site's version file names (ReadVersionText of support/update_site.h), 1 to
// kMaxVersionTextLength decimal digits. nullopt with the reason otherwise.
std::optional<int64_t> ParseSiteVersion(std::string_view text, std::string* why);
