// The private Java runtime the wrapper installed in the master folder: its name (the JRE name
// override file or the default) and the folder picked for it. Main thread, during start-up.
#pragma once
#include <optional>
#include <string>

inline constexpr const char* kDefaultLauncherJreName = "Mac64JRE";

// The name in master/BXApps/JreNameOverride (its first field, as the wrapper reads it: up to 499
// bytes, line ends included), or "Mac64JRE" when there is no such file or it holds "-".
std::string LauncherJreName(const std::string& masterFolder);

// The path of the newest runtime folder for the JRE name in the master folder, or nullopt after
// a failure line when there is none (the caller ends the process with status 1).
std::optional<std::string> LocateLauncherRuntime(const std::string& masterFolder,
                                                 const std::string& jreName);
