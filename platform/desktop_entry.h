// The texts of the two files through which the desktop starts an application: its desktop entry
// (freedesktop Desktop Entry standard 1.4: the menu entry, its icon name, the URL schemes
// it handles, its actions) and its D-Bus service file (the bus starts the application when a
// call names its bus name and nothing owns it). Pure text; no shared state, any thread.
//
// Command lines are argument vectors: each argument is quoted by the file's own rule (an Exec key
// of a desktop entry: double quotes where a reserved character needs them, "%%" for a literal
// "%", then the key file's backslash escapes; a service file: the shell-like quoting the bus
// daemon parses), so a path with spaces, quotes, "$" or "%" reaches the program unchanged.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DesktopAction {
  std::string id;    // letters, digits and "-"
  std::string name;  // shown in the menu
  std::vector<std::string> exec;
};

struct DesktopEntry {
  std::string name;
  std::string comment;  // empty: no Comment key
  // The command line, then one field code ("%u": the URL the entry is opened with) or none.
  std::vector<std::string> exec;
  std::string execFieldCode;
  std::string tryExec;  // the program that must exist for the entry to be shown; empty: none
  std::string icon;     // an icon theme name or an absolute path; empty: no Icon key
  std::vector<std::string> categories;
  std::vector<std::string> mimeTypes;  // "x-scheme-handler/<scheme>" for URL schemes
  std::string startupWMClass;          // empty: no StartupWMClass key
  std::vector<DesktopAction> actions;
};

// One argument of an Exec key quoted as the Desktop Entry standard asks, before the key file's
// escapes.
std::string QuoteExecArgument(std::string_view argument);
// A string value with the key file's escapes ("\\", "\n", "\t", "\r", a leading "\s").
std::string EscapeKeyFileValue(std::string_view value);
// Bytes that are not well-formed UTF-8 become U+FFFD, control characters a space: a localestring
// holds neither.
std::string DesktopText(std::string_view text);

// The whole desktop entry (Type=Application).
std::string DesktopEntryText(const DesktopEntry& entry);

// "[D-BUS Service]" with the bus name and the command line; nullopt when an argument holds a
// line end, which the service file cannot carry.
std::optional<std::string> DBusServiceText(std::string_view busName,
                                           const std::vector<std::string>& exec);
