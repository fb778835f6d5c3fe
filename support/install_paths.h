// Install locations and version folder names: the shared dir of each install type, the
// master folder's entries, and the rule that picks the latest installed version. Temporary
// folders are made by temp_folders.h.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// "perm_all": "/opt" (not created); otherwise $XDG_DATA_HOME when set and absolute, else the
// home folder of the password entry + "/.local/share"; missing levels are created. With neither a
// usable XDG_DATA_HOME nor a home folder it logs "ERROR: Unable to get shared dir!" and exits
// with 1.
std::string GetSharedDir(std::string_view installType);
// Name (not path) of the entry of `folder` matching `component` with the highest version.
std::optional<std::string> PickFolder(const std::string& folder, std::string_view component);
// The same among the entries that `accept` (given an entry name) takes: the highest version
// that it takes, asked from the highest down; ties in listing order.
std::optional<std::string> PickFolder(const std::string& folder, std::string_view component,
                                      const std::function<bool(const std::string&)>& accept);
// A version folder that may be taken for installed: its record (version_record.h) does not
// differ from it; a folder without a record passes.
bool IsWholeVersionFolder(const std::string& path);
// The launch file of every updater and application version folder (its format is
// launch/launch_file.h's).
inline constexpr std::string_view kLaunchFileName = "BrindlexLaunch";
// The latest updater ("GU") version folder of the master folder that can be run: it has its
// launch file and is whole. Every pick of the updater goes through here.
std::optional<std::string> PickUpdaterFolder(const std::string& masterFolder);
// Version between the second and third "-" read with atol rules; -1 with fewer than three "-".
int64_t FolderVersion(std::string_view name);
// The master folder of an application, shared by the wrapper and the launcher:
// sharedDir/Brindlex-<app name> (the name concatenated as it stands).
std::string MakeMasterFolderPath(std::string_view sharedDir, std::string_view appName);
// base/Brindlex-<component>-<version>-complete
std::string MakeVersionFolderPath(std::string_view base, std::string_view component,
                                  std::string_view version);
// folder/BXLaunchProperties-<millis>-<entries of folder>
std::string MakeLaunchPropertiesPath(std::string_view folder);
