// The launch file "BrindlexLaunch" of a version folder and the last-successful-options (LSO)
// file of a private runtime, kept here once for their readers (the wrapper's launch, the
// updater's start of the application) and their writer (the bundle builder). Both are record
// fields read with the plain-file reader, so every text is at most kDefaultFieldMax - 2 bytes;
// past the end of the file every field reads as empty (a text) or 0 (a number).
//
// Launch file: "Version", "Class", "Class On Update", "App Name" (the name the runtime's java is
// copied to), "OS Icns", "URL Required", "jvmMem (old)" (-Xmx, MiB), "jvmStack (old)" (-Xms,
// MiB), "Classpath Count" and its entries, "Extra Args Count" and its entries; from version 3
// "Main Class JRECompatibility", from 4 "Main Class PostInstall" and "Main Class PreUninstall",
// from 5 "App JVM Option Count" and its entries, from 6 "Must Fork".
// LSO file: "LSO Count" and that many options. No state; any thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/install_paths.h"  // kLaunchFileName, the file's name in a version folder

inline constexpr int kMinLaunchFileVersion = 1;
inline constexpr int kMaxLaunchFileVersion = 6;
// The LSO file of the runtime folder F: <master folder>/kLsoFolder/kLsoFilePrefix + F.
inline constexpr std::string_view kLsoFolder = "BXApps";
inline constexpr std::string_view kLsoFilePrefix = "JRE-LastSuccessfulOptions-";
// That path; a folder given as a path counts by its last name.
std::string LsoFilePath(std::string_view masterFolder, std::string_view jreFolder);
// A reader keeps at most this many entries of a list (the launch's arrays hold no more).
inline constexpr std::size_t kLaunchListCapacity = 1000;

struct LaunchFile {
  int version = kMaxLaunchFileVersion;  // decides which of the later fields are there
  std::string mainClass;
  std::string classOnUpdate;
  std::string appName;
  std::string osIcns;
  bool urlRequired = false;
  int64_t jvmMemMb = 0;                // -Xmx; 0 for none
  int64_t jvmStackMb = 0;              // -Xms; 0 for none
  std::vector<std::string> classpath;  // relative to the version folder
  std::vector<std::string> extraArgs;
  std::string jreCompatibilityClass;       // version 3 and later
  std::string postInstallClass;            // version 4 and later
  std::string preUninstallClass;           // version 4 and later
  std::vector<std::string> appJvmOptions;  // version 5 and later
  bool mustFork = false;                   // version 6 and later
};

// A list of the file as read: the count it states, the entries kept (at most
// kLaunchListCapacity; past the end of the file they read as empty, and the reading stops there
// once the list is full), how many entries of the file were read past the capacity and not kept,
// and how many entries were read before the file was found at its end.
struct LaunchFileList {
  int64_t count = 0;
  std::size_t dropped = 0;
  std::size_t readBeforeEnd = 0;
};

// The launch file as read, with what the lists' reading found. The version's own fields are
// set; the others keep their defaults.
struct LaunchFileRead {
  LaunchFile file;
  LaunchFileList classpath;
  LaunchFileList extraArgs;
  LaunchFileList appJvmOptions;
};
LaunchFileRead ReadLaunchFile(std::FILE* file);

// The file's bytes; a version outside 1 to 6 or a text that does not fit is refused, naming it.
[[nodiscard]] std::optional<std::vector<uint8_t>> BuildLaunchFile(const LaunchFile& launch,
                                                                  std::string* error = nullptr);

struct LsoFileRead {
  std::vector<std::string> options;
  LaunchFileList list;
};
LsoFileRead ReadLsoFile(std::FILE* file);
[[nodiscard]] std::optional<std::vector<uint8_t>> BuildLsoFile(
    std::span<const std::string> jvmOptions, std::string* error = nullptr);
