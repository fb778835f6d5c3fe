// Update site names and the version file fetch.
#include "net/update_urls.h"

#include "net/download_pipelines.h"
#include "support/log.h"
#include "support/text.h"

bool IsSentinelUpdateURL(std::optional<std::string_view> text) {
  // The presence test must come first: without a value there is nothing to call starts_with on, so
  // nullopt gives false.
  return text && text->starts_with(kSentinelUpdateURL);
}

std::string VersionFileURL(std::string_view updateURL, std::string_view component,
                           uint64_t timeMillis) {
  // The parts are joined as they stand: for "jre", a base ending in "site" instead of "site/"
  // would yield "siteBrindlex-jre-version.txt".
  return std::string(updateURL) + VersionFileName(component) +
         "?time=" + std::to_string(timeMillis);
}

std::string RuntimeArchiveURL(std::string_view updateURL, std::string_view jreName,
                              std::string_view jreVersion) {
  return std::string(updateURL) + ComponentArchiveName(jreName, jreVersion);
}

bool DownloadVersionFile(const std::string& url, const std::string& path) {
  return StreamURLToWholeFile(url, path, kVersionFileMaxBytes);
}

void FetchVersionFile(const std::string& folder, const std::string& updateURL,
                      const std::string& component) {
  // Leaving here touches nothing in the folder, so a version file from an earlier fetch stays.
  if (IsSentinelUpdateURL(updateURL)) {
    Log("[Extractor] Invalid Update URL. Skipping...\n");
    return;
  }
  uint64_t now = CurrentTimeMillis();
  // The local name carries no time, so repeated fetches for a component target the same path.
  std::string localPath = PathJoin(folder, VersionFileName(component));
  // Only what arrives matters to the callers; a missing file is their signal.
  static_cast<void>(DownloadVersionFile(VersionFileURL(updateURL, component, now), localPath));
}
