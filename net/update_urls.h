// The update site's file URLs, the sentinel update URL that stands for "no update site", and the
// fetch of a component's version file (the names and the file's format are
// support/update_site.h's). Worker thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/update_site.h"

// Marks that there is no update URL. Port 0 of the loopback address: nothing can listen there,
// so a fetch of it is refused at once, and the downloader never hands a request for this
// machine to a proxy, so nothing leaves the machine.
inline constexpr std::string_view kSentinelUpdateURL = "http://127.0.0.1:0/";

// True when the text is present and begins with the sentinel (longer texts match too).
bool IsSentinelUpdateURL(std::optional<std::string_view> text);

// The update URL (ending in "/") + the version file's name + "?time=" + the time in
// milliseconds, so that every request URL is distinct.
std::string VersionFileURL(std::string_view updateURL, std::string_view component,
                           uint64_t timeMillis);
// The update URL + the runtime's archive name (ComponentArchiveName).
std::string RuntimeArchiveURL(std::string_view updateURL, std::string_view jreName,
                              std::string_view jreVersion);

// Downloads a version file from the URL to the path, whole or not at all (see
// StreamURLToWholeFile). True when it arrived.
[[nodiscard]] bool DownloadVersionFile(const std::string& url, const std::string& path);

// Downloads the component's version file into the folder (as VersionFileName). Skips the
// sentinel update URL with a log line; a failed download is not reported (it leaves no file).
void FetchVersionFile(const std::string& folder, const std::string& updateURL,
                      const std::string& component);
