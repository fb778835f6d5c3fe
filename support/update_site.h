// The update site's files, kept here once for the wrapper and the updater that read them and the
// bundle builder that publishes them: each component (a runtime, the application, the updater)
// has its version file "Brindlex-<component>-version.txt", which holds the component's current
// version and a line feed, and one signed archive per version,
// "Brindlex-<component>-<version>-archive.p2.l2". No state; any thread.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// "Brindlex-" + component + "-version.txt": the version file's name, locally and on the site.
std::string VersionFileName(std::string_view component);
// "Brindlex-" + component + "-" + version + "-archive.p2.l2".
std::string ComponentArchiveName(std::string_view component, std::string_view version);

// A version is at most this many characters; the readers stop at the first of
// kVersionTextEnds (or the file's end).
inline constexpr std::size_t kMaxVersionTextLength = 50;
inline constexpr std::string_view kVersionTextEnds = "\n\r ";
// A version file body much larger than a version is not one (an endless body, a compressed
// flood) and fails its download.
inline constexpr int64_t kVersionFileMaxBytes = 4096;

// The version file's bytes: the version and a line feed.
std::string BuildVersionFile(std::string_view version);
// The version text of a version file's contents: everything before the first line end or space.
// Not checked: the reader decides what it takes for a version.
std::string_view ReadVersionText(std::string_view contents);
