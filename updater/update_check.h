// The update check: asks the update site for the newest versions of the application and of the
// updater itself, and installs a newer one for the next start. An archive is downloaded,
// verified with the tail's public key and extracted while it streams, by a child process of the
// native tool (`fetch`), into a temporary folder of the master folder; only a whole, verified
// folder is renamed into its version folder, under the master folder's install lock. Nothing is
// installed that is not newer than what is installed, nor a version that failed to start.
// Also the upkeep after it: version folders beyond the newest two and old log files go.
// Runs in the detached updater process (or before the first start of an online installer).
#pragma once
#include <cstdint>
#include <string>

struct UpdateRequest {
  std::string tool;  // this native tool's path, for the fetch children
  std::string master;
  std::string appName;
  std::string updateURL;  // ends in "/"; empty: no site, only the upkeep
  std::string publicKeyHex;
  std::string jreName;          // the runtime's component name, for the upkeep
  int64_t runningApp = -1;      // the application version just started (kept), -1 for none
  int64_t runningUpdater = -1;  // the updater version running now (kept)
  bool appOnly = false;         // the first start of an online installer: the application alone
};

enum class InstallResult {
  kInstalled,
  kNothingNewer,  // the site's version is not newer (or failed to start before)
  kFailed,        // no version file, no archive, a failed verification, ...: logged
};

// One component ("Brindlex" for the updater, else the application's name).
InstallResult CheckAndInstall(const UpdateRequest& request, const std::string& component);
// The check of both components (unless appOnly) and the upkeep; 0 when nothing failed.
int RunUpdate(const UpdateRequest& request);

// The upkeep alone: every component's version folders but the newest two whole ones (and the
// running ones), and log files beyond kKeptLogFiles of each kind.
inline constexpr int kKeptVersionFolders = 2;
inline constexpr int kKeptLogFiles = 20;
void PruneMasterFolder(const UpdateRequest& request);
// The log files "<prefix>-*.log" of master/logs beyond the newest `keep`; how many went.
int PruneLogFiles(const std::string& master, const std::string& prefix, int keep);

// The fetch child: downloads the archive at the URL and extracts and verifies it into the
// folder with the public key; 0 when it arrived whole and verified. Refuses to run without a
// key: nothing unsigned is ever installed.
int RunFetch(const std::string& url, const std::string& destination,
             const std::string& publicKeyHex);
