// Who the running application is: its bundle folder, its display name ("CFBundleName") and the
// session-bus name and object path under which it receives requests to open URLs.
//
// The display name comes from the bundle's Contents/Info.plist when it has one, else from the
// bundle folder's name without ".app", else from the process name. The bus name is the bundle's
// "CFBundleIdentifier" when that is a valid bus name (elements that begin with a digit get a
// leading "_", other characters a bus name cannot hold become "_"); a bundle without a usable
// identifier gets "com.brindlex.Bundle." followed by its display name, escaped so that distinct
// names give distinct bus names. The object path follows the freedesktop rule: "/" + the bus name
// with "." replaced by "/" and "-" by "_". No shared state; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bundle folder ("/x/App.app") of an executable at ".../App.app/Contents/MacOS/<name>" (any
// folder name, with or without ".app"), or empty when the executable is not inside one.
std::string BundleFolderOfExecutable(std::string_view executablePath);
// The bundle folder of the running executable (from /proc/self/exe), or empty.
std::string MainBundleFolder();

// A string value of the top-level dictionary of <bundle>/Contents/Info.plist (XML form), with its
// character references decoded; nullopt when the file, the key or a string value is missing.
std::optional<std::string> InfoPlistString(const std::string& bundleFolder, std::string_view key);
// The strings of an array value of the top-level dictionary (other items skipped); empty when
// there is none.
std::vector<std::string> InfoPlistStrings(const std::string& bundleFolder, std::string_view key);
// The URL schemes the bundle declares: "CFBundleURLSchemes" of each dictionary of
// "CFBundleURLTypes", in order, each once.
std::vector<std::string> InfoPlistURLSchemes(const std::string& bundleFolder);

// The display name by the rule above. `processName` is used when nothing else gives one.
std::string BundleName(const std::string& bundleFolder, std::string_view processName);
// The display name of the running application.
std::string MainBundleName();

// A menu item's title used as a format with the bundle name as its one argument: "%@" (also
// "%1$@") receives the name, "%%" gives "%", anything else stays as written.
std::string RetitleMenuItem(std::string_view title, std::string_view bundleName);

bool IsValidBusName(std::string_view name);
// The bus name by the rule above.
std::string ApplicationBusName(const std::string& bundleFolder, std::string_view processName);
// "/" + the bus name with "." as "/" and "-" as "_".
std::string ApplicationObjectPath(std::string_view busName);
